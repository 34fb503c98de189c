// kelvorra-moduleinfo BUNDLE OUTPUT: writes the bundle's moduleinfo.json (the file VST3 hosts
// read instead of loading a module to scan it) from what the built module's own factory reports.
// Run by the build after the module is linked, so the file can never drift from the factory.
// Only the factory is asked: no instance is created, so no registry is touched. The Windows build
// runs its own (kelvorra-moduleinfo.exe) under Wine.
#include "framework/vst3_interfaces.hpp"
#include "tools/host/DynLib.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using iplug::vst3::query;
using iplug::vst3::release;
using iplug::vst3::tableOf;

// PFactoryInfo's flags (the SDK's published values).
constexpr int32_t kClassesDiscardable = 1 << 0, kComponentNonDiscardable = 1 << 3, kUnicode = 1 << 4;

std::string field(const char* s, size_t capacity) {
  return std::string(s, strnlen(s, capacity));
}

// A JSON string literal.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// The class id as the SDK's tools write it, the same on every platform: the id's four 32-bit words
// in upper-case hex. Elsewhere the bytes are in that order; on Windows they are in COM's GUID
// order, whose first three fields (4, 2 and 2 bytes) are little-endian.
std::string cidText(const v3_tuid id) {
#ifdef _WIN32
  constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
#else
  constexpr int kOrder[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
#endif
  std::string out;
  char hex[3];
  for (const int i : kOrder) {
    std::snprintf(hex, sizeof hex, "%02X", unsigned(uint8_t(id[i])));
    out += hex;
  }
  return out;
}

std::vector<std::string> splitBars(const std::string& s) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, '|');) parts.push_back(part); // as the SDK splits them
  return parts;
}

std::string boolText(bool b) {
  return b ? "true" : "false";
}

// One class as a VST3 host reads it from the factory: the Unicode information when the factory
// has it, else the second version, else the first; an empty class vendor is the factory's.
struct ClassEntry {
  v3_tuid cid{};
  int32_t cardinality = 0;
  std::string category, name, vendor, version, sdkVersion, subCategories;
  uint32_t flags = 0;
};

std::optional<ClassEntry> readClass(v3_plugin_factory** factory, int32_t index, const v3_factory_info& fi) {
  auto* f = tableOf<v3_plugin_factory_cpp>(factory);
  ClassEntry c;
  v3_class_info_3 i3{};
  v3_class_info_2 i2{};
  v3_class_info i1{};
  auto** f3 = query<v3_plugin_factory_3>(factory, v3_plugin_factory_3_iid);
  auto** f2 = query<v3_plugin_factory_2>(factory, v3_plugin_factory_2_iid);
  bool found = true;
  if (f3 && tableOf<v3_plugin_factory_cpp>(f3)->v3.get_class_info_utf16(f3, index, &i3) == V3_OK) {
    std::memcpy(c.cid, i3.class_id, sizeof c.cid);
    c.cardinality = i3.cardinality;
    c.category = field(i3.category, sizeof i3.category);
    c.name = iplug::vst3::fromUtf16(i3.name, 64);
    c.vendor = iplug::vst3::fromUtf16(i3.vendor, 64);
    c.version = iplug::vst3::fromUtf16(i3.version, 64);
    c.sdkVersion = iplug::vst3::fromUtf16(i3.sdk_version, 64);
    c.subCategories = field(i3.sub_categories, sizeof i3.sub_categories);
    c.flags = i3.class_flags;
  } else if (f2 && tableOf<v3_plugin_factory_cpp>(f2)->v2.get_class_info_2(f2, index, &i2) == V3_OK) {
    std::memcpy(c.cid, i2.class_id, sizeof c.cid);
    c.cardinality = i2.cardinality;
    c.category = field(i2.category, sizeof i2.category);
    c.name = field(i2.name, sizeof i2.name);
    c.vendor = field(i2.vendor, sizeof i2.vendor);
    c.version = field(i2.version, sizeof i2.version);
    c.sdkVersion = field(i2.sdk_version, sizeof i2.sdk_version);
    c.subCategories = field(i2.sub_categories, sizeof i2.sub_categories);
    c.flags = i2.class_flags;
  } else if (f->v1.get_class_info(factory, index, &i1) == V3_OK) {
    std::memcpy(c.cid, i1.class_id, sizeof c.cid);
    c.cardinality = i1.cardinality;
    c.category = field(i1.category, sizeof i1.category);
    c.name = field(i1.name, sizeof i1.name);
  } else {
    found = false;
  }
  if (f3) release(f3);
  if (f2) release(f2);
  if (!found) return std::nullopt;
  if (c.vendor.empty()) c.vendor = field(fi.vendor, sizeof fi.vendor);
  return c;
}

// The document, in the key order of the SDK's own files.
std::string moduleInfoJson(const std::string& moduleName, const v3_factory_info& fi,
                           const std::vector<ClassEntry>& classes) {
  std::ostringstream j;
  // The module's version is its (first) class's version; a module without classes has none.
  const std::string version = classes.empty() ? "" : classes[0].version;
  j << "{\n";
  j << "  \"Name\": " << quoted(moduleName) << ",\n";
  j << "  \"Version\": " << quoted(version) << ",\n";
  j << "  \"Factory Info\": {\n";
  j << "    \"Vendor\": " << quoted(field(fi.vendor, sizeof fi.vendor)) << ",\n";
  j << "    \"URL\": " << quoted(field(fi.url, sizeof fi.url)) << ",\n";
  j << "    \"E-Mail\": " << quoted(field(fi.email, sizeof fi.email)) << ",\n";
  j << "    \"Flags\": {\n";
  j << "      \"Unicode\": " << boolText(fi.flags & kUnicode) << ",\n";
  j << "      \"Classes Discardable\": " << boolText(fi.flags & kClassesDiscardable) << ",\n";
  j << "      \"Component Non Discardable\": " << boolText(fi.flags & kComponentNonDiscardable) << "\n";
  j << "    }\n";
  j << "  },\n";
  j << "  \"Compatibility\": [],\n";
  j << "  \"Classes\": [";
  for (size_t i = 0; i < classes.size(); ++i) {
    const ClassEntry& c = classes[i];
    j << (i ? ",\n" : "\n") << "    {\n";
    j << "      \"CID\": " << quoted(cidText(c.cid)) << ",\n";
    j << "      \"Category\": " << quoted(c.category) << ",\n";
    j << "      \"Name\": " << quoted(c.name) << ",\n";
    j << "      \"Vendor\": " << quoted(c.vendor) << ",\n";
    j << "      \"Version\": " << quoted(c.version) << ",\n";
    j << "      \"SDKVersion\": " << quoted(c.sdkVersion) << ",\n";
    j << "      \"Sub Categories\": [";
    const auto subs = splitBars(c.subCategories);
    for (size_t s = 0; s < subs.size(); ++s) j << (s ? ", " : "") << quoted(subs[s]);
    j << "],\n";
    j << "      \"Class Flags\": " << c.flags << ",\n";
    j << "      \"Cardinality\": " << c.cardinality << ",\n";
    j << "      \"Snapshots\": []\n";
    j << "    }";
  }
  j << (classes.empty() ? "]\n" : "\n  ]\n");
  j << "}\n";
  return j.str();
}

std::string moduleNameOf(std::string bundle) {
  while (!bundle.empty() && bundle.back() == '/') bundle.pop_back();
  const size_t slash = bundle.rfind('/');
  std::string name = slash == std::string::npos ? bundle : bundle.substr(slash + 1);
  const std::string ext = ".vst3";
  if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
    name.resize(name.size() - ext.size());
  return name;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BUNDLE.vst3 OUTPUT.json\n", argv[0]);
    return 2;
  }
  const std::string bundle = argv[1], name = moduleNameOf(bundle);
  const std::string binary = host::dynlib::vst3BundleBinary(bundle);
  std::string error;
  void* handle = host::dynlib::open(binary, error);
  if (!handle) {
    std::fprintf(stderr, "cannot load %s: %s\n", binary.c_str(), error.c_str());
    return 1;
  }
  using ExitFn = bool (*)();
  using FactoryFn = v3_plugin_factory** (*)();
  void* entry = host::dynlib::symbol(handle, host::dynlib::kVst3EntryName);
  auto exitFn = reinterpret_cast<ExitFn>(host::dynlib::symbol(handle, host::dynlib::kVst3ExitName));
  auto getFactory = reinterpret_cast<FactoryFn>(host::dynlib::symbol(handle, "GetPluginFactory"));
  if (!entry || !exitFn || !getFactory || !host::dynlib::callVst3Entry(entry, handle)) {
    std::fprintf(stderr, "%s: no usable module entry\n", binary.c_str());
    return 1;
  }
  int status = 1;
  if (v3_plugin_factory** factory = getFactory()) {
    auto* f = tableOf<v3_plugin_factory_cpp>(factory);
    v3_factory_info fi{};
    std::vector<ClassEntry> classes;
    if (f->v1.get_factory_info(factory, &fi) == V3_OK) {
      const int32_t count = f->v1.num_classes(factory);
      for (int32_t i = 0; i < count; ++i)
        if (auto c = readClass(factory, i, fi)) classes.push_back(*c);
      std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
      out << moduleInfoJson(name, fi, classes);
      status = out.good() ? 0 : 1;
      if (status) std::fprintf(stderr, "cannot write %s\n", argv[2]);
    }
    release(factory);
  }
  exitFn();
  host::dynlib::close(handle);
  return status;
}
