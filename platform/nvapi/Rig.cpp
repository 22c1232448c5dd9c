// Rig file reading (strict) and writing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <new>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/nvapi/Simulator.h"
#include "platform/nvapi/SimInternal.h"

namespace nvsim {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Thrown only by Fail, so ParseRig can tell a refused rig, whose message already names the place,
// from other exceptions.
struct RigError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Every refusal goes through here. The message starts with the dotted key path, as in
// "gpus[1].pci: unknown key", or with "(top level)" when path is empty.
[[noreturn]] void Fail(const std::string& path, const std::string& what)
{
    throw RigError((path.empty() ? std::string("(top level)") : path) + ": " + what);
}

// Writes uppercase hex with a 0x prefix, so 255 gives 0xFF; Number reads this form back, so
// written values re-read unchanged.
std::string Hex(uint64_t v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llX", (unsigned long long)v);
    return buf;
}

// Refuses anything but an object, then reports the first key not in allowed with its full path.
// Keys compare exactly, so case matters.
void CheckKeys(const json& j, const std::string& path, std::initializer_list<const char*> allowed)
{
    if (!j.is_object())
        Fail(path, "must be an object");
    for (auto it = j.begin(); it != j.end(); ++it)
    {
        bool ok = false;
        for (const char* a : allowed)
            ok = ok || it.key() == a;
        if (!ok)
            Fail(path + (path.empty() ? "" : ".") + it.key(), "unknown key");
    }
}

// Joins a key onto a path: ("", "driver") gives driver, and ("gpus[0]", "pci") gives gpus[0].pci.
std::string Sub(const std::string& path, const char* key)
{
    return path.empty() ? std::string(key) : path + "." + key;
}

std::string Idx(const std::string& path, size_t i)
{
    // Array index form: ("paths", 2) gives paths[2].
    return path + "[" + std::to_string(i) + "]";
}

// A number written as a JSON number or as a string "0x..." / decimal.
long long Number(const json& v, const std::string& path, long long lo, long long hi)
{
    long long r = 0;
    // Integers arrive in one of three JSON forms. Floating-point numbers, booleans, null, arrays
    // and objects end at "must be a number".
    if (v.is_number_integer())
        r = v.get<long long>();
    else if (v.is_number_unsigned())
    {
        // Unsigned values are bounded before the cast, so a value above INT64_MAX cannot turn
        // negative and slip under hi.
        unsigned long long u = v.get<unsigned long long>();
        if (u > (unsigned long long)hi)
            Fail(path, "number out of range");
        r = (long long)u;
    }
    else if (v.is_string())
    {
        const std::string s = v.get<std::string>();
        // Strings may have one leading minus and a 0x or 0X prefix. "-0x10" gives -16 and "0x1F"
        // gives 31. "0x" alone stays base 10 and fails on the x, and "+5", " 5" and "" are
        // refused.
        bool neg = !s.empty() && s[0] == '-';
        std::string body = neg ? s.substr(1) : s;
        int base = 10;
        if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X'))
        {
            base = 16;
            body = body.substr(2);
        }
        if (body.empty())
            Fail(path, "not a number: \"" + s + "\"");
        unsigned long long u = 0;
        for (char c : body)
        {
            int d = -1;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            if (d < 0)
                Fail(path, "not a number: \"" + s + "\"");
            // Checked before multiplying, so u*base+d never wraps past 2^64-1.
            if (u > (0xFFFFFFFFFFFFFFFFull - (unsigned)d) / (unsigned)base)
                Fail(path, "number out of range");
            u = u * base + d;
        }
        if (neg)
        {
            // The magnitude must fit a signed 64-bit value before the sign is applied; the final
            // lo..hi test then decides the real range.
            if (u > (unsigned long long)INT64_MAX)
                Fail(path, "number out of range");
            r = -(long long)u;
        }
        else
        {
            if (u > (unsigned long long)INT64_MAX)
                Fail(path, "number out of range");
            r = (long long)u;
        }
    }
    else
        Fail(path, "must be a number");
    // This test covers every form, so "0xFFFFFFFF" passes for U32 but fails for I32.
    if (r < lo || r > hi)
        Fail(path, "number out of range");
    return r;
}

uint32_t U32(const json& v, const std::string& path)
{
    // Accepts 0..4294967295; negative numbers are refused.
    return (uint32_t)Number(v, path, 0, 0xFFFFFFFFll);
}

int32_t I32(const json& v, const std::string& path)
{
    // Accepts the signed 32-bit range only, so hex above 0x7FFFFFFF is refused here.
    return (int32_t)Number(v, path, INT32_MIN, INT32_MAX);
}

// Status codes and other signed words may also be written as 32-bit hex.
int32_t S32(const json& v, const std::string& path)
{
    // Accepts INT32_MIN up to 0xFFFFFFFF and keeps the bit pattern: "0xFFFFFFFF" and -1 both give
    // -1, and "0x80000000" gives INT32_MIN.
    long long n = Number(v, path, INT32_MIN, 0xFFFFFFFFll);
    return (int32_t)(uint32_t)n;
}

bool Bool(const json& v, const std::string& path)
{
    // Only JSON true and false are accepted; 0, 1 and strings are refused.
    if (!v.is_boolean())
        Fail(path, "must be true or false");
    return v.get<bool>();
}

std::string Str(const json& v, const std::string& path, size_t maxLen)
{
    if (!v.is_string())
        Fail(path, "must be a string");
    std::string s = v.get<std::string>();
    // maxLen counts bytes of the UTF-8 text, so a name with multi-byte characters reaches the
    // limit sooner.
    if (s.size() > maxLen)
        Fail(path, "text longer than " + std::to_string(maxLen) + " characters");
    return s;
}

const json* Opt(const json& j, const char* key)
{
    // Returns null when the key is absent; otherwise it points into j and is good only while j
    // lives. A key whose value is null is returned, not treated as absent.
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// An optional key read into field; a missing key leaves the field as it stands.
template <typename T, typename Read>
void ReadOpt(const json& j, const std::string& path, const char* key, T& field, Read read)
{
    // read gets the key's own path, so its errors name parent.key. Its result replaces the whole
    // field, so for a struct such as LUID, parts the reader does not set take the reader's
    // defaults, not the field's earlier ones.
    if (auto p = Opt(j, key))
        field = read(*p, Sub(path, key));
}

const json& Req(const json& j, const std::string& path, const char* key)
{
    auto it = j.find(key);
    // A missing key is reported at its own path, as in "driver.version: required key missing".
    if (it == j.end())
        Fail(Sub(path, key), "required key missing");
    return *it;
}

const json& Arr(const json& v, const std::string& path)
{
    // Returns v itself so the caller can use it at once, after refusing anything but an array.
    if (!v.is_array())
        Fail(path, "must be an array");
    return v;
}

LUID ParseLuid(const json& v, const std::string& path)
{
    // Both parts are optional and start at 0, so {"high":1} gives LowPart 0 and HighPart 1. The
    // low part is read unsigned and the high part signed, matching what LuidJson writes.
    CheckKeys(v, path, {"low", "high"});
    LUID l = {};
    ReadOpt(v, path, "low", l.LowPart, U32);
    ReadOpt(v, path, "high", l.HighPart, I32);
    return l;
}

NvSBox ParseBox(const json& v, const std::string& path)
{
    // Needs exactly four numbers, each signed 32-bit and reported by its own index; [0, 0, 1920]
    // is refused as a whole.
    if (!v.is_array() || v.size() != 4)
        Fail(path, "must be [x, y, width, height]");
    return NvSBox{I32(v[0], Idx(path, 0)), I32(v[1], Idx(path, 1)), I32(v[2], Idx(path, 2)), I32(v[3], Idx(path, 3))};
}

// Follows the order of NV_TIMING's 32-bit fields from HVisible. ParseTiming and TimingJson index
// the struct through &HVisible by position in this list, so the two orders must agree.
const char* const kTimingFields[] = {"HVisible", "HBorder", "HFrontPorch", "HSyncWidth", "HTotal", "HSyncPol",
                                     "VVisible", "VBorder", "VFrontPorch", "VSyncWidth", "VTotal", "VSyncPol",
                                     "interlaced", "pclk", "rr", "rrx1k"};

// Reads one of two forms. The short form, marked by w or h, takes a size and an optional rate
// (default 60000) and builds the rest with MakeTiming: {"w":1280,"h":720} gives HTotal 1440 and
// VTotal 751. The long form sets any of the 16 listed fields, leaves the rest 0 and derives
// neither rr nor pclk. CheckKeys refuses a mix of the two.
NV_TIMING ParseTiming(const json& v, const std::string& path)
{
    if (!v.is_object())
        Fail(path, "must be an object");
    if (v.contains("w") || v.contains("h"))
    {
        CheckKeys(v, path, {"w", "h", "rrx1k"});
        uint32_t w = U32(Req(v, path, "w"), Sub(path, "w"));
        uint32_t h = U32(Req(v, path, "h"), Sub(path, "h"));
        uint32_t r = 60000;
        ReadOpt(v, path, "rrx1k", r, U32);
        if (w == 0 || h == 0 || r == 0)
            Fail(path, "width, height and rate must not be 0");
        return MakeTiming(w, h, r);
    }
    NV_TIMING t = {};
    NvU32* f = &t.HVisible;
    // Each key must match a field name, and its value is stored at that name's index from
    // HVisible.
    for (auto it = v.begin(); it != v.end(); ++it)
    {
        bool found = false;
        for (size_t i = 0; i < 16; ++i)
            if (it.key() == kTimingFields[i])
            {
                f[i] = U32(it.value(), Sub(path, kTimingFields[i]));
                found = true;
            }
        if (!found)
            Fail(Sub(path, it.key().c_str()), "unknown key");
    }
    // Size and rate must be nonzero in both forms; every other long-form field may be 0.
    if (t.HVisible == 0 || t.VVisible == 0 || t.rrx1k == 0)
        Fail(path, "HVisible, VVisible and rrx1k must not be 0");
    return t;
}

std::vector<uint8_t> ParseHex(const std::string& s, const std::string& path)
{
    std::vector<uint8_t> out;
    std::string digits;
    // Whitespace anywhere is dropped and the digits are read in pairs, so "0a FF" gives {0x0A,
    // 0xFF}. An odd count or a non-hex character is refused.
    for (char c : s)
        if (!isspace((unsigned char)c))
            digits += c;
    if (digits.size() % 2)
        Fail(path, "odd number of hexadecimal digits");
    for (size_t i = 0; i < digits.size(); i += 2)
    {
        // Fail never returns, so the lambda needs no return after it.
        auto hv = [&](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            Fail(path, "not a hexadecimal digit");
        };
        out.push_back((uint8_t)(hv(digits[i]) * 16 + hv(digits[i + 1])));
    }
    return out;
}

void ParseGpu(const json& g, const std::string& path, size_t i, Gpu& gpu)
{
    // Fills gpu from one gpus entry, with i, the entry's index, seeding most defaults. The handle
    // defaults to 0x10000+0x100*i (0x10200 for i=2), the bus id and slot to i, and the LUID low
    // part to 0xA000+i. Serial bytes 0 and 15 default to 0x5A and i+1. Explicit keys override each
    // default.
    CheckKeys(g, path,
              {"name", "handle", "boardSerial", "pci", "bus", "adapterLuid", "workstationFeatureSupport",
               "quadroStatus", "frameBufferKB", "vbios", "workstationFeatures", "perfDecrease", "ecc",
               "mosaicCapable", "maxMosaicDisplays"});
    gpu.name = Str(Req(g, path, "name"), Sub(path, "name"), 63);
    gpu.handle = 0x10000 + 0x100 * i;
    if (auto p = Opt(g, "handle"))
    {
        // A handle must be at least 1; ParseTop refuses duplicates among GPUs.
        gpu.handle = (uint64_t)Number(*p, Sub(path, "handle"), 1, INT64_MAX);
    }
    gpu.boardSerial[0] = 0x5A;
    gpu.boardSerial[15] = (uint8_t)(i + 1);
    if (auto p = Opt(g, "boardSerial"))
    {
        // The text must be exactly 32 characters long; the hex bytes read from it are copied over
        // the default serial.
        std::string s = Str(*p, Sub(path, "boardSerial"), 32);
        if (s.size() != 32)
            Fail(Sub(path, "boardSerial"), "must be 32 hexadecimal digits");
        auto b = ParseHex(s, Sub(path, "boardSerial"));
        memcpy(gpu.boardSerial, b.data(), 16);
    }
    if (auto p = Opt(g, "pci"))
    {
        std::string pp = Sub(path, "pci");
        CheckKeys(*p, pp, {"deviceId", "subSystemId", "revisionId", "extDeviceId"});
        ReadOpt(*p, pp, "deviceId", gpu.deviceId, U32);
        ReadOpt(*p, pp, "subSystemId", gpu.subSystemId, U32);
        ReadOpt(*p, pp, "revisionId", gpu.revisionId, U32);
        ReadOpt(*p, pp, "extDeviceId", gpu.extDeviceId, U32);
    }
    gpu.busId = (uint32_t)i;
    gpu.busSlotId = (uint32_t)i;
    if (auto p = Opt(g, "bus"))
    {
        std::string pp = Sub(path, "bus");
        CheckKeys(*p, pp, {"type", "id", "slotId"});
        ReadOpt(*p, pp, "type", gpu.busType, U32);
        ReadOpt(*p, pp, "id", gpu.busId, U32);
        ReadOpt(*p, pp, "slotId", gpu.busSlotId, U32);
    }
    gpu.adapterLuid.LowPart = 0xA000 + (uint32_t)i;
    // A given adapterLuid replaces the whole default LUID, so {"high":1} also resets the low part
    // to 0.
    ReadOpt(g, path, "adapterLuid", gpu.adapterLuid, ParseLuid);
    // Read as a status word, so a negative number or a 32-bit hex pattern both work.
    ReadOpt(g, path, "workstationFeatureSupport", gpu.workstationFeatureSupport, S32);
    ReadOpt(g, path, "quadroStatus", gpu.quadroStatus, U32);
    ReadOpt(g, path, "frameBufferKB", gpu.frameBufferKB, U32);
    if (auto p = Opt(g, "vbios"))
    {
        std::string pp = Sub(path, "vbios");
        CheckKeys(*p, pp, {"version", "revision", "oemRevision"});
        if (auto q = Opt(*p, "version"))
            gpu.vbiosVersion = Str(*q, Sub(pp, "version"), 63);
        ReadOpt(*p, pp, "revision", gpu.vbiosRevision, U32);
        ReadOpt(*p, pp, "oemRevision", gpu.vbiosOemRevision, U32);
    }
    if (auto p = Opt(g, "workstationFeatures"))
    {
        std::string pp = Sub(path, "workstationFeatures");
        CheckKeys(*p, pp, {"configured", "consistent"});
        ReadOpt(*p, pp, "configured", gpu.configuredFeatures, U32);
        ReadOpt(*p, pp, "consistent", gpu.consistentFeatures, U32);
    }
    ReadOpt(g, path, "perfDecrease", gpu.perfDecrease, U32);
    ReadOpt(g, path, "ecc", gpu.ecc, Bool);
    ReadOpt(g, path, "mosaicCapable", gpu.mosaicCapable, Bool);
    ReadOpt(g, path, "maxMosaicDisplays", gpu.maxMosaicDisplays, U32);
}

std::vector<int> ParseGpuList(const json& v, const std::string& path, size_t gpuCount)
{
    // Reads a non-empty list of GPU indices, each named once and below gpuCount, with at most 63
    // allowed. Order is kept, and ParseTop takes the first entry's LUID for a logical GPU.
    std::vector<int> out;
    const json& a = Arr(v, path);
    for (size_t k = 0; k < a.size(); ++k)
    {
        int g = (int)Number(a[k], Idx(path, k), 0, 63);
        if ((size_t)g >= gpuCount)
            Fail(Idx(path, k), "no GPU with index " + std::to_string(g));
        if (std::find(out.begin(), out.end(), g) != out.end())
            Fail(Idx(path, k), "GPU listed twice");
        out.push_back(g);
    }
    if (out.empty())
        Fail(path, "must name at least one GPU");
    return out;
}

void ParseDisplay(const json& d, const std::string& path, size_t i, State& st, std::vector<int>& perGpu)
{
    // Appends one display to st.displays. i, its position among all displays, and perGpu, the
    // count of displays already read per GPU, seed defaults. Keys are read in dependency order:
    // lenient before id, gpu before outputId, connected before physicallyConnected, and the
    // timings and edidVersion before the EDID is built.
    CheckKeys(d, path,
              {"id", "gpu", "outputId", "targetId", "connector", "connected", "physicallyConnected", "osVisible",
               "listed", "edidName", "edidHex", "edid", "edidVersion", "timing", "currentTiming", "modes",
               "wrongConnector", "composition", "warp", "intensity", "maxWarpVertices", "scanout", "lenient"});
    Display disp;
    ReadOpt(d, path, "lenient", disp.lenient, Bool);
    disp.id = U32(Req(d, path, "id"), Sub(path, "id"));
    // Id 0 is allowed only for a lenient display. A nonzero id must be unique among the displays
    // read so far, and this one is not in the list yet.
    if (disp.id == 0 && !disp.lenient)
        Fail(Sub(path, "id"), "display id 0 needs \"lenient\": true");
    if (disp.id != 0 && st.FindDisplay(disp.id))
        Fail(Sub(path, "id"), "display " + Hex(disp.id) + " listed twice");
    disp.gpu = (int)Number(Req(d, path, "gpu"), Sub(path, "gpu"), 0, 63);
    if ((size_t)disp.gpu >= st.gpus.size())
        Fail(Sub(path, "gpu"), "no GPU with index " + std::to_string(disp.gpu));
    // The n-th display on a GPU, counting from 0, defaults to output bit n, so the third display
    // of GPU 1 gets 0x4. From the 33rd display on, the default is 0.
    int nth = perGpu[disp.gpu]++;
    disp.outputId = nth < 32 ? (1u << nth) : 0;
    ReadOpt(d, path, "outputId", disp.outputId, U32);
    // Defaults to the display's position in the whole displays array, not its position per GPU.
    disp.targetId = (uint32_t)i;
    ReadOpt(d, path, "targetId", disp.targetId, U32);
    ReadOpt(d, path, "connector", disp.connector, U32);
    ReadOpt(d, path, "connected", disp.connected, Bool);
    // physicallyConnected follows connected unless it is given.
    disp.physicallyConnected = disp.connected;
    ReadOpt(d, path, "physicallyConnected", disp.physicallyConnected, Bool);
    ReadOpt(d, path, "osVisible", disp.osVisible, Bool);
    ReadOpt(d, path, "listed", disp.listed, Bool);
    if (auto p = Opt(d, "edidVersion"))
        disp.edidVersion = (uint32_t)Number(*p, Sub(path, "edidVersion"), 0, 255);
    // The native timing defaults to 1920x1080 at 60000. currentTiming defaults to the final native
    // timing, so a rig giving only timing has both equal.
    disp.nativeTiming = MakeTiming(1920, 1080, 60000);
    ReadOpt(d, path, "timing", disp.nativeTiming, ParseTiming);
    disp.currentTiming = disp.nativeTiming;
    ReadOpt(d, path, "currentTiming", disp.currentTiming, ParseTiming);

    // Allows at most one EDID source: "edid": null removes it, edidHex gives raw bytes, and
    // otherwise a block is built from a name.
    int edidKeys = (d.contains("edidName") ? 1 : 0) + (d.contains("edidHex") ? 1 : 0) + (d.contains("edid") ? 1 : 0);
    if (edidKeys > 1)
        Fail(path, "give only one of edidName, edidHex and edid");
    if (auto p = Opt(d, "edid"))
    {
        if (!p->is_null())
            Fail(Sub(path, "edid"), "only null is allowed (no EDID)");
        disp.hasEdid = false;
    }
    else if (auto p = Opt(d, "edidHex"))
    {
        // 1024 characters leaves room for 256 bytes (512 digits) plus whitespace; the decoded size
        // must be exactly 128 or 256 bytes.
        disp.edid = ParseHex(Str(*p, Sub(path, "edidHex"), 1024), Sub(path, "edidHex"));
        if (disp.edid.size() != 128 && disp.edid.size() != 256)
            Fail(Sub(path, "edidHex"), "must hold 128 or 256 bytes");
        disp.edidFromHex = true;
    }
    else
    {
        // The built block takes the name (default SIM-<i>, at most 13 bytes to fit its
        // descriptor), edidVersion, the native timing and the display id as serial.
        disp.edidName = "SIM-" + std::to_string(i);
        if (auto p = Opt(d, "edidName"))
            disp.edidName = Str(*p, Sub(path, "edidName"), 13);
        disp.edid = BuildEdid(disp.edidName, disp.edidVersion, disp.nativeTiming, disp.id);
    }
    if (auto p = Opt(d, "modes"))
    {
        const json& a = Arr(*p, Sub(path, "modes"));
        for (size_t k = 0; k < a.size(); ++k)
        {
            std::string mp = Idx(Sub(path, "modes"), k);
            // Each mode needs all of w, h and freq; zero values are accepted.
            CheckKeys(a[k], mp, {"w", "h", "freq"});
            Mode m;
            m.w = U32(Req(a[k], mp, "w"), Sub(mp, "w"));
            m.h = U32(Req(a[k], mp, "h"), Sub(mp, "h"));
            m.freq = U32(Req(a[k], mp, "freq"), Sub(mp, "freq"));
            disp.modes.push_back(m);
        }
    }
    ReadOpt(d, path, "wrongConnector", disp.wrongConnector, Bool);
    ReadOpt(d, path, "composition", disp.composition, U32);
    ReadOpt(d, path, "maxWarpVertices", disp.maxWarpVertices, U32);
    // Warp, intensity and scanout fields are read only when their object is present, and fields it
    // does not name keep the Display defaults.
    if (auto p = Opt(d, "warp"))
    {
        std::string wp = Sub(path, "warp");
        CheckKeys(*p, wp, {"enabled", "numVertices", "checksum", "sticky"});
        ReadOpt(*p, wp, "enabled", disp.warp.enabled, Bool);
        ReadOpt(*p, wp, "numVertices", disp.warp.numVertices, I32);
        ReadOpt(*p, wp, "checksum", disp.warp.checksum, U32);
        ReadOpt(*p, wp, "sticky", disp.warp.sticky, I32);
    }
    if (auto p = Opt(d, "intensity"))
    {
        std::string ip = Sub(path, "intensity");
        CheckKeys(*p, ip, {"enabled", "width", "height", "checksum", "sticky"});
        ReadOpt(*p, ip, "enabled", disp.intensity.enabled, Bool);
        ReadOpt(*p, ip, "width", disp.intensity.width, U32);
        ReadOpt(*p, ip, "height", disp.intensity.height, U32);
        ReadOpt(*p, ip, "checksum", disp.intensity.checksum, U32);
        ReadOpt(*p, ip, "sticky", disp.intensity.sticky, I32);
    }
    if (auto p = Opt(d, "scanout"))
    {
        std::string sp = Sub(path, "scanout");
        CheckKeys(*p, sp,
                  {"sourceDesktopRect", "sourceViewportRect", "targetViewportRect", "targetWidth", "targetHeight",
                   "sourceToTargetRotation"});
        ReadOpt(*p, sp, "sourceDesktopRect", disp.scanout.sourceDesktopRect, ParseBox);
        ReadOpt(*p, sp, "sourceViewportRect", disp.scanout.sourceViewportRect, ParseBox);
        ReadOpt(*p, sp, "targetViewportRect", disp.scanout.targetViewportRect, ParseBox);
        ReadOpt(*p, sp, "targetWidth", disp.scanout.targetWidth, U32);
        ReadOpt(*p, sp, "targetHeight", disp.scanout.targetHeight, U32);
        ReadOpt(*p, sp, "sourceToTargetRotation", disp.scanout.sourceToTargetRotation, U32);
    }
    // Appended last, so the duplicate-id lookup above never finds this display itself.
    st.displays.push_back(std::move(disp));
}

void ParseGrid(const json& g, const std::string& path, State& st, std::set<uint32_t>& inGrid)
{
    // Appends one Mosaic grid from displays already parsed. inGrid is shared by all grids, so a
    // display sits in at most one. lenient relaxes the shape, id-0 and size checks; noPath is only
    // recorded here and read by FinishLoadedState.
    CheckKeys(g, path, {"rows", "columns", "displaySettings", "applyWithBezelCorrect", "entries", "lenient", "noPath"});
    Grid grid;
    NV_MOSAIC_GRID_TOPO_V2& t = grid.topo;
    t.version = NV_MOSAIC_GRID_TOPO_VER;
    ReadOpt(g, path, "lenient", grid.lenient, Bool);
    ReadOpt(g, path, "noPath", grid.noPath, Bool);
    t.rows = U32(Req(g, path, "rows"), Sub(path, "rows"));
    t.columns = U32(Req(g, path, "columns"), Sub(path, "columns"));
    if (auto p = Opt(g, "applyWithBezelCorrect"))
        t.applyWithBezelCorrect = Bool(*p, Sub(path, "applyWithBezelCorrect")) ? 1 : 0;
    const std::string ep = Sub(path, "entries");
    const json& entries = Arr(Req(g, path, "entries"), ep);
    // Checked before any entry is written, since the entries array holds at most
    // NV_MOSAIC_MAX_DISPLAYS.
    if (entries.size() > NV_MOSAIC_MAX_DISPLAYS)
        Fail(ep, "more than 64 entries");
    t.displayCount = (NvU32)entries.size();
    // A 64-bit product keeps large row and column counts from wrapping. A strict grid needs a cell
    // count of at least 1 and a nonzero entry count that is a whole multiple of it: a 2x2 grid
    // takes 4 or 8 entries and refuses 6.
    uint64_t cells = (uint64_t)t.rows * t.columns;
    if (!grid.lenient)
    {
        if (cells == 0)
            Fail(path, "rows x columns must be at least 1");
        if (t.displayCount == 0 || t.displayCount % cells != 0)
            Fail(path, "the number of entries must be a multiple of rows x columns");
    }
    for (size_t k = 0; k < entries.size(); ++k)
    {
        std::string kp = Idx(ep, k);
        const json& e = entries[k];
        CheckKeys(e, kp, {"display", "overlapX", "overlapY", "rotation", "cloneGroup", "pixelShiftType"});
        NV_MOSAIC_GRID_TOPO_DISPLAY_V2& d = t.displays[k];
        d.version = NV_MOSAIC_GRID_TOPO_DISPLAY_VER;
        d.displayId = U32(Req(e, kp, "display"), Sub(kp, "display"));
        if (d.displayId == 0 && !grid.lenient)
            Fail(Sub(kp, "display"), "display id 0 needs \"lenient\": true");
        // Id-0 entries skip the lookup and the one-grid rule, so several lenient id-0 entries may
        // coexist.
        if (d.displayId != 0)
        {
            if (!st.FindDisplay(d.displayId))
                Fail(Sub(kp, "display"), "unknown display " + Hex(d.displayId));
            if (!inGrid.insert(d.displayId).second)
                Fail(Sub(kp, "display"), "display " + Hex(d.displayId) + " is already in a grid");
            // A grid may hold a display unplugged since it was set (validation reports it).
        }
        ReadOpt(e, kp, "overlapX", d.overlapX, I32);
        ReadOpt(e, kp, "overlapY", d.overlapY, I32);
        if (auto p = Opt(e, "rotation"))
            d.rotation = (NV_ROTATE)U32(*p, Sub(kp, "rotation"));
        ReadOpt(e, kp, "cloneGroup", d.cloneGroup, U32);
        ReadOpt(e, kp, "pixelShiftType", d.pixelShiftType, U32);
    }
    // Display settings default to the first entry's timing.
    NV_MOSAIC_DISPLAY_SETTING_V1& s = t.displaySettings;
    s.version = NV_MOSAIC_DISPLAY_SETTING_VER;
    // Defaults are taken only when the first entry names a known display; otherwise width, height
    // and freq stay as the Grid was built. freq is rounded, so 59940 gives 60.
    if (t.displayCount > 0)
        if (const Display* first = st.FindDisplay(t.displays[0].displayId))
        {
            s.width = first->currentTiming.HVisible;
            s.height = first->currentTiming.VVisible;
            s.freq = (first->currentTiming.rrx1k + 500) / 1000;
        }
    s.bpp = 32;
    // Explicit keys override single fields, so {"freq":30} keeps the size taken from the first
    // display.
    if (auto p = Opt(g, "displaySettings"))
    {
        std::string sp = Sub(path, "displaySettings");
        CheckKeys(*p, sp, {"width", "height", "bpp", "freq", "version"});
        ReadOpt(*p, sp, "width", s.width, U32);
        ReadOpt(*p, sp, "height", s.height, U32);
        ReadOpt(*p, sp, "bpp", s.bpp, U32);
        ReadOpt(*p, sp, "freq", s.freq, U32);
        ReadOpt(*p, sp, "version", s.version, U32);
    }
    // A strict grid must end with a nonzero width and height, whether taken from the display or
    // given.
    if (!grid.lenient && (s.width == 0 || s.height == 0))
        Fail(Sub(path, "displaySettings"), "width and height must not be 0");
    st.grids.push_back(grid);
}

void ParsePath(const json& pj, const std::string& path, size_t i, State& st, std::set<uint32_t>& targeted,
               bool positionRequired)
{
    // Appends one path. i seeds the defaults: source id i, name \\.\DISPLAY<i+1>, and monitor
    // 0x10001+2*i, so path 1 gets 0x10003. targeted is shared by all paths so each display is
    // targeted once in the rig. positionRequired is set by ParseTop when there are two or more
    // paths.
    CheckKeys(pj, path,
              {"sourceId", "gdiName", "monitor", "nonNvidiaAdapter", "adapterLuid", "noOrientation", "sourceMode",
               "targets"});
    Path p;
    p.sourceId = (uint32_t)i;
    ReadOpt(pj, path, "sourceId", p.sourceId, U32);
    p.gdiName = "\\\\.\\DISPLAY" + std::to_string(i + 1);
    if (auto q = Opt(pj, "gdiName"))
        p.gdiName = Str(*q, Sub(path, "gdiName"), 31);
    // An explicit empty name is refused; ParseTop later checks uniqueness across paths, ignoring
    // case.
    if (p.gdiName.empty())
        Fail(Sub(path, "gdiName"), "must not be empty");
    p.monitor = 0x10001 + 2 * (uint32_t)i;
    ReadOpt(pj, path, "monitor", p.monitor, U32);
    if (p.monitor == 0)
        Fail(Sub(path, "monitor"), "must not be 0");
    ReadOpt(pj, path, "nonNvidiaAdapter", p.nonNvidiaAdapter, Bool);
    ReadOpt(pj, path, "noOrientation", p.noOrientation, Bool);
    const std::string tp = Sub(path, "targets");
    const json& targets = Arr(Req(pj, path, "targets"), tp);
    if (targets.empty())
        Fail(tp, "a path needs at least one target");
    for (size_t k = 0; k < targets.size(); ++k)
    {
        std::string kp = Idx(tp, k);
        CheckKeys(targets[k], kp, {"display", "targetId", "details"});
        Target t;
        t.displayId = U32(Req(targets[k], kp, "display"), Sub(kp, "display"));
        const Display* d = st.FindDisplay(t.displayId);
        // Id 0 is refused even when a lenient display has that id.
        if (!d || t.displayId == 0)
            Fail(Sub(kp, "display"), "unknown display " + Hex(t.displayId));
        // A disconnected target is what a hot-unplug leaves behind (SetConnected writes it so):
        // the display keeps its place in the path and grid until the next set, as a driver
        // keeps the last configuration of an unplugged display.
        if (!targeted.insert(t.displayId).second)
            Fail(Sub(kp, "display"), "display " + Hex(t.displayId) + " is targeted twice");
        // The target id defaults to the display's own and can be overridden per target.
        t.targetId = d->targetId;
        if (auto q = Opt(targets[k], "targetId"))
            t.targetId = U32(*q, Sub(kp, "targetId"));
        // Only the first target is primary by default; the details keys then override single
        // fields.
        t.details = DefaultDetails(*d, k == 0);
        if (auto q = Opt(targets[k], "details"))
        {
            std::string dp = Sub(kp, "details");
            CheckKeys(*q, dp, {"rotation", "scaling", "refreshRate1K", "primary", "timingOverride", "timing"});
            if (auto r = Opt(*q, "rotation"))
                t.details.rotation = (NV_ROTATE)U32(*r, Sub(dp, "rotation"));
            if (auto r = Opt(*q, "scaling"))
                t.details.scaling = (NV_SCALING)U32(*r, Sub(dp, "scaling"));
            ReadOpt(*q, dp, "refreshRate1K", t.details.refreshRate1K, U32);
            if (auto r = Opt(*q, "primary"))
                t.details.primary = Bool(*r, Sub(dp, "primary")) ? 1 : 0;
            if (auto r = Opt(*q, "timingOverride"))
                t.details.timingOverride = (NV_TIMING_OVERRIDE)U32(*r, Sub(dp, "timingOverride"));
            ReadOpt(*q, dp, "timing", t.details.timing, ParseTiming);
        }
        p.targets.push_back(t);
    }
    // The loop above guarantees the first target names a known display, so its GPU supplies the
    // default LUID; an adapterLuid of null keeps that default.
    const Display* first = st.FindDisplay(p.targets[0].displayId);
    p.adapterLuid = st.gpus[first->gpu].adapterLuid;
    if (auto q = Opt(pj, "adapterLuid"))
        if (!q->is_null())
            p.adapterLuid = ParseLuid(*q, Sub(path, "adapterLuid"));
    // Source mode: size defaults to the target grid's Mosaic size (filled in later).
    p.sourceMode.resolution.colorDepth = 32;
    bool sizeGiven = false;
    if (auto q = Opt(pj, "sourceMode"))
    {
        std::string sp = Sub(path, "sourceMode");
        CheckKeys(*q, sp, {"width", "height", "colorDepth", "colorFormat", "x", "y", "primary"});
        ReadOpt(*q, sp, "width", p.sourceMode.resolution.width, U32);
        ReadOpt(*q, sp, "height", p.sourceMode.resolution.height, U32);
        // sizeGiven is true if either key is present, but giving only one is refused just below,
        // so in effect it means both.
        sizeGiven = q->contains("width") || q->contains("height");
        if (q->contains("width") != q->contains("height"))
            Fail(sp, "give both width and height, or neither");
        ReadOpt(*q, sp, "colorDepth", p.sourceMode.resolution.colorDepth, U32);
        ReadOpt(*q, sp, "colorFormat", p.sourceMode.colorFormat, U32);
        // With two or more paths, each needs sourceMode with both x and y; a single path may omit
        // them and keeps the Path default position.
        if (positionRequired && (!q->contains("x") || !q->contains("y")))
            Fail(sp, "position x and y required when there are two or more paths");
        ReadOpt(*q, sp, "x", p.sourceMode.position.x, I32);
        ReadOpt(*q, sp, "y", p.sourceMode.position.y, I32);
        if (auto r = Opt(*q, "primary"))
            p.sourceMode.bGDIPrimary = Bool(*r, Sub(sp, "primary")) ? 1 : 0;
    }
    else if (positionRequired)
        Fail(Sub(path, "sourceMode"), "position x and y required when there are two or more paths");
    // Without a size, width and height are forced to 0, the mark FinishLoadedState fills from the
    // grid; an explicit 0x0 is filled the same way.
    if (!sizeGiven)
        p.sourceMode.resolution.width = p.sourceMode.resolution.height = 0;  // filled from the grid
    st.paths.push_back(p);
}

void ParseFault(const json& f, const std::string& path, FaultSpec& fs)
{
    // Reads one fault. call must pass IsKnownCallName, status is required unless countDelta is
    // present, and match narrows which calls are hit. The limits are countDelta -64..64, skip and
    // times 0..1000000, pass 1..3, gpu and logicalGpu 0..63, and index 0..1000.
    CheckKeys(f, path, {"call", "status", "match", "skip", "times", "mode", "countDelta"});
    fs.call = Str(Req(f, path, "call"), Sub(path, "call"), 80);
    if (!IsKnownCallName(fs.call))
        Fail(Sub(path, "call"), "unknown function \"" + fs.call + "\"");
    if (auto p = Opt(f, "countDelta"))
        fs.countDelta = (int)Number(*p, Sub(path, "countDelta"), -64, 64);
    if (auto p = Opt(f, "status"))
        fs.status = S32(*p, Sub(path, "status"));
    else if (!fs.countDelta)
        Fail(path, "\"status\" required unless \"countDelta\" is given");
    if (auto p = Opt(f, "skip"))
        fs.skip = (int)Number(*p, Sub(path, "skip"), 0, 1000000);
    if (auto p = Opt(f, "times"))
        fs.times = (int)Number(*p, Sub(path, "times"), 0, 1000000);
    if (auto p = Opt(f, "mode"))
    {
        std::string m = Str(*p, Sub(path, "mode"), 16);
        if (m != "before" && m != "after")
            Fail(Sub(path, "mode"), "must be \"before\" or \"after\"");
        // mode is stored as a flag: "after" sets it and "before" clears it.
        fs.after = m == "after";
    }
    if (auto p = Opt(f, "match"))
    {
        std::string mp = Sub(path, "match");
        CheckKeys(*p, mp,
                  {"pass", "display", "gpu", "logicalGpu", "index", "name", "flagsAll", "flagsNone", "status"});
        if (auto q = Opt(*p, "pass"))
            fs.pass = (int)Number(*q, Sub(mp, "pass"), 1, 3);
        ReadOpt(*p, mp, "display", fs.display, U32);
        if (auto q = Opt(*p, "gpu"))
            fs.gpu = (int)Number(*q, Sub(mp, "gpu"), 0, 63);
        if (auto q = Opt(*p, "logicalGpu"))
            fs.logicalGpu = (int)Number(*q, Sub(mp, "logicalGpu"), 0, 63);
        if (auto q = Opt(*p, "index"))
            fs.index = (int)Number(*q, Sub(mp, "index"), 0, 1000);
        if (auto q = Opt(*p, "name"))
            fs.name = Str(*q, Sub(mp, "name"), 63);
        ReadOpt(*p, mp, "flagsAll", fs.flagsAll, U32);
        ReadOpt(*p, mp, "flagsNone", fs.flagsNone, U32);
        // match.status is kept in matchStatus, apart from the status the fault returns.
        ReadOpt(*p, mp, "status", fs.matchStatus, S32);
    }
}

// The keys that drive platform/win's stand-ins (applied by ApplyRigPlatform); checked here so
// that a mistake is refused with its place like any other.
void CheckPlatformStandIns(const json& p)
{
    // Values here are only checked and then dropped; ParseTop copies the raw keys afterwards.
    // realSleep just has to be a boolean.
    if (auto q = Opt(p, "realSleep"))
        Bool(*q, "platform.realSleep");  // accepted for old rigs; sleeping is platform/win's
    if (auto q = Opt(p, "dwmapi"))
    {
        const std::string dp = "platform.dwmapi";
        CheckKeys(*q, dp, {"present", "exports", "compositionEnabled", "isEnabledResult", "enableResult"});
        if (auto r = Opt(*q, "present"))
            Bool(*r, Sub(dp, "present"));
        if (auto r = Opt(*q, "compositionEnabled"))
            Bool(*r, Sub(dp, "compositionEnabled"));
        if (auto r = Opt(*q, "isEnabledResult"))
            S32(*r, Sub(dp, "isEnabledResult"));
        if (auto r = Opt(*q, "enableResult"))
            S32(*r, Sub(dp, "enableResult"));
        if (auto r = Opt(*q, "exports"))
        {
            const json& a = Arr(*r, Sub(dp, "exports"));
            for (size_t i = 0; i < a.size(); ++i)
            {
                std::string e = Str(a[i], Idx(Sub(dp, "exports"), i), 63);
                // Only the two composition export names are allowed.
                if (e != "DwmEnableComposition" && e != "DwmIsCompositionEnabled")
                    Fail(Idx(Sub(dp, "exports"), i), "not an export of the composition library");
            }
        }
    }
    if (auto q = Opt(p, "registry"))
    {
        if (!q->is_object())
            Fail("platform.registry", "must be an object");
        for (auto it = q->begin(); it != q->end(); ++it)
        {
            const std::string kp = "platform.registry." + it.key();
            const std::string& key = it.key();
            // The root is the text before the first backslash, or the whole key when there is
            // none. HKLM\Software\X gives HKLM, and a bare HKCU passes as a root key.
            const size_t cut = key.find('\\');
            const std::string root = key.substr(0, cut);
            if (root != "HKLM" && root != "HKEY_LOCAL_MACHINE" && root != "HKCU" && root != "HKEY_CURRENT_USER")
                Fail(kp, "a key starts with HKLM or HKCU");
            if (!it.value().is_object())
                Fail(kp, "must be an object of values");
            for (auto v = it.value().begin(); v != it.value().end(); ++v)
            {
                const std::string vp = kp + "." + v.key();
                // A JSON string is a string value even when it reads like "0x10". Null is allowed,
                // and anything else must be an unsigned 32-bit number.
                if (v.value().is_string())
                    Str(v.value(), vp, 1023);
                else if (!v.value().is_null())
                    U32(v.value(), vp);
            }
        }
    }
    if (auto q = Opt(p, "files"))
    {
        const json& a = Arr(*q, "platform.files");
        for (size_t i = 0; i < a.size(); ++i)
            if (Str(a[i], Idx("platform.files", i), 259).empty())
                Fail(Idx("platform.files", i), "must not be empty");
    }
    if (auto q = Opt(p, "knownFolders"))
    {
        CheckKeys(*q, "platform.knownFolders", {"ProgramFiles"});
        // ProgramFiles may be null or a path of up to 259 bytes.
        if (auto r = Opt(*q, "ProgramFiles"); r && !r->is_null())
            Str(*r, "platform.knownFolders.ProgramFiles", 259);
    }
    if (auto q = Opt(p, "libraries"))
    {
        if (!q->is_object())
            Fail("platform.libraries", "must be an object");
        for (auto it = q->begin(); it != q->end(); ++it)
        {
            const std::string lp = "platform.libraries." + it.key();
            // Each library is keyed by its path of 1 to 259 bytes and may carry only
            // ShowSLIBlockingAppsDlg, a signed 32-bit answer.
            if (it.key().empty() || it.key().size() > 259)
                Fail(lp, "a library path has 1 to 259 characters");
            CheckKeys(it.value(), lp, {"ShowSLIBlockingAppsDlg"});
            if (auto r = Opt(it.value(), "ShowSLIBlockingAppsDlg"))
                I32(*r, Sub(lp, "ShowSLIBlockingAppsDlg"));
        }
    }
}

void ParseTop(const json& j, State& st)
{
    // Reads the whole rig into st in a section order the cross-references need. GPUs come before
    // topologies, logical GPUs and displays, which check GPU indices, and displays before grids,
    // paths and injected flags, which look up ids. Unknown top-level keys, a wrong format and a
    // missing driver section are refused.
    CheckKeys(j, "",
              {"format", "session", "driver", "gpus", "gpuTopologies", "logicalGpus", "displays", "grids", "paths",
               "validation", "strict", "faults", "platform"});
    if (Str(Req(j, "", "format"), "format", 64) != kRigFormat)
        Fail("format", std::string("must be \"") + kRigFormat + "\"");
    if (auto p = Opt(j, "session"))
    {
        CheckKeys(*p, "session", {"initStatus", "libraryPresent", "errorTexts"});
        if (auto q = Opt(*p, "initStatus"))
            st.initStatus = S32(*q, "session.initStatus");
        if (auto q = Opt(*p, "libraryPresent"))
            st.libraryPresent = Bool(*q, "session.libraryPresent");
        if (auto q = Opt(*p, "errorTexts"))
        {
            if (!q->is_object())
                Fail("session.errorTexts", "must be an object mapping a status to a text");
            for (auto it = q->begin(); it != q->end(); ++it)
            {
                std::string kp = "session.errorTexts." + it.key();
                // Status keys are object keys, so each is wrapped as a JSON string and read by
                // S32; "-5" and "0xFFFFFFFB" name the same status.
                NvAPI_Status code = S32(json(it.key()), kp);
                st.errorTexts.emplace_back(code, Str(it.value(), kp, 63));
            }
        }
    }
    const json& drv = Req(j, "", "driver");
    CheckKeys(drv, "driver", {"version", "branch"});
    st.driverVersion = U32(Req(drv, "driver", "version"), "driver.version");
    st.branch = Str(Req(drv, "driver", "branch"), "driver.branch", 63);

    if (auto p = Opt(j, "gpus"))
    {
        const json& a = Arr(*p, "gpus");
        // The cap is NVAPI_MAX_PHYSICAL_GPUS, which the message gives as 64.
        if (a.size() > NVAPI_MAX_PHYSICAL_GPUS)
            Fail("gpus", "more than 64 GPUs");
        for (size_t i = 0; i < a.size(); ++i)
        {
            Gpu g;
            ParseGpu(a[i], Idx("gpus", i), i, g);
            // Handles are compared only among GPUs. Defaults differ by 0x100 per index, but an
            // explicit handle equal to another GPU's default is refused.
            for (const Gpu& o : st.gpus)
                if (o.handle == g.handle)
                    Fail(Idx("gpus", i) + ".handle", "handle used twice");
            st.gpus.push_back(g);
        }
    }
    if (auto p = Opt(j, "gpuTopologies"))
    {
        // Records that the section was present, so SerializeRig writes it only then; an empty
        // array still counts as present.
        st.topologiesGiven = true;
        const json& a = Arr(*p, "gpuTopologies");
        std::set<int> seen;
        for (size_t i = 0; i < a.size(); ++i)
        {
            std::string tp = Idx("gpuTopologies", i);
            CheckKeys(a[i], tp, {"gpus", "bridge"});
            GpuTopology t;
            t.gpus = ParseGpuList(Req(a[i], tp, "gpus"), Sub(tp, "gpus"), st.gpus.size());
            // A GPU may belong to at most one topology.
            for (int g : t.gpus)
                if (!seen.insert(g).second)
                    Fail(Sub(tp, "gpus"), "GPU " + std::to_string(g) + " is already in a topology");
            if (auto q = Opt(a[i], "bridge"))
                t.bridge = Bool(*q, Sub(tp, "bridge"));
            st.gpuTopologies.push_back(t);
        }
    }
    if (auto p = Opt(j, "logicalGpus"))
    {
        st.logicalGpusGiven = true;
        const json& a = Arr(*p, "logicalGpus");
        for (size_t i = 0; i < a.size(); ++i)
        {
            std::string lp = Idx("logicalGpus", i);
            CheckKeys(a[i], lp, {"gpus", "adapterLuid", "handle"});
            LogicalGpu l;
            l.gpus = ParseGpuList(Req(a[i], lp, "gpus"), Sub(lp, "gpus"), st.gpus.size());
            // The first GPU listed supplies the default LUID, and handles default to
            // 0x20000+0x100*i.
            l.adapterLuid = st.gpus[l.gpus[0]].adapterLuid;
            if (auto q = Opt(a[i], "adapterLuid"))
                l.adapterLuid = ParseLuid(*q, Sub(lp, "adapterLuid"));
            l.handle = 0x20000 + 0x100 * i;
            if (auto q = Opt(a[i], "handle"))
                l.handle = (uint64_t)Number(*q, Sub(lp, "handle"), 1, INT64_MAX);
            st.logicalGpus.push_back(l);
        }
    }
    else
    {
        // Without the section, each GPU forms its own logical GPU with the same index, LUID and
        // handle scheme, so two GPUs give handles 0x20000 and 0x20100.
        for (size_t i = 0; i < st.gpus.size(); ++i)
        {
            LogicalGpu l;
            l.gpus = {(int)i};
            l.adapterLuid = st.gpus[i].adapterLuid;
            l.handle = 0x20000 + 0x100 * i;
            st.logicalGpus.push_back(l);
        }
    }
    if (auto p = Opt(j, "displays"))
    {
        const json& a = Arr(*p, "displays");
        // Counts displays per GPU in file order to number the default output ids.
        std::vector<int> perGpu(st.gpus.size(), 0);
        for (size_t i = 0; i < a.size(); ++i)
            ParseDisplay(a[i], Idx("displays", i), i, st, perGpu);
    }
    std::set<uint32_t> inGrid;
    if (auto p = Opt(j, "grids"))
    {
        const json& a = Arr(*p, "grids");
        for (size_t i = 0; i < a.size(); ++i)
            ParseGrid(a[i], Idx("grids", i), st, inGrid);
    }
    std::set<uint32_t> targeted;
    if (auto p = Opt(j, "paths"))
    {
        const json& a = Arr(*p, "paths");
        for (size_t i = 0; i < a.size(); ++i)
            ParsePath(a[i], Idx("paths", i), i, st, targeted, a.size() >= 2);
        std::set<std::string> names;
        std::set<uint32_t> monitors, sources;
        int primaries = 0;
        for (size_t i = 0; i < st.paths.size(); ++i)
        {
            std::string up;
            for (char c : st.paths[i].gdiName)
                up += (char)toupper((unsigned char)c);
            if (!names.insert(up).second)
                Fail(Idx("paths", i) + ".gdiName", "GDI name used twice");
            if (!monitors.insert(st.paths[i].monitor).second)
                Fail(Idx("paths", i) + ".monitor", "monitor handle used twice");
            if (!sources.insert(st.paths[i].sourceId).second)
                Fail(Idx("paths", i) + ".sourceId", "source id used twice");
            primaries += st.paths[i].sourceMode.bGDIPrimary;
        }
        if (primaries > 1)
            Fail("paths", "more than one path is GDI primary");
    }
    if (auto p = Opt(j, "validation"))
    {
        CheckKeys(*p, "validation", {"rules", "failStatus", "reloadWarning", "inject"});
        if (auto q = Opt(*p, "rules"))
        {
            if (!q->is_object())
                Fail("validation.rules", "must be an object mapping a problem bit to true or false");
            for (auto it = q->begin(); it != q->end(); ++it)
            {
                std::string kp = "validation.rules." + it.key();
                // Rule keys are bit numbers 0..10 written as strings. false sets the bit, so {"3":
                // false} adds 8 to disabledRules, and true changes nothing.
                int bit = (int)Number(json(it.key()), kp, 0, 10);
                if (!Bool(it.value(), kp))
                    st.disabledRules |= 1u << bit;
            }
        }
        if (auto q = Opt(*p, "failStatus"))
            st.failStatus = S32(*q, "validation.failStatus");
        if (auto q = Opt(*p, "reloadWarning"))
        {
            st.reloadWarning = Str(*q, "validation.reloadWarning", 32);
            // Only these three words are accepted.
            if (st.reloadWarning != "topologyChange" && st.reloadWarning != "never" && st.reloadWarning != "always")
                Fail("validation.reloadWarning", "must be \"topologyChange\", \"never\" or \"always\"");
        }
        if (auto q = Opt(*p, "inject"))
        {
            const json& a = Arr(*q, "validation.inject");
            for (size_t i = 0; i < a.size(); ++i)
            {
                std::string ip = Idx("validation.inject", i);
                CheckKeys(a[i], ip, {"display", "gridOf", "errorFlags", "warningFlags"});
                InjectedFlags f;
                // Needs exactly one of display and gridOf. Either way the named display must
                // exist, and gridOf records that the entry is marked as a grid entry.
                if (a[i].contains("display") == a[i].contains("gridOf"))
                    Fail(ip, "give exactly one of \"display\" and \"gridOf\"");
                f.gridOf = a[i].contains("gridOf");
                f.display = U32(f.gridOf ? a[i]["gridOf"] : a[i]["display"], Sub(ip, f.gridOf ? "gridOf" : "display"));
                if (!st.FindDisplay(f.display))
                    Fail(Sub(ip, f.gridOf ? "gridOf" : "display"), "unknown display " + Hex(f.display));
                if (auto r = Opt(a[i], "errorFlags"))
                    f.errorFlags = U32(*r, Sub(ip, "errorFlags"));
                if (auto r = Opt(a[i], "warningFlags"))
                    f.warningFlags = U32(*r, Sub(ip, "warningFlags"));
                st.inject.push_back(f);
            }
        }
    }
    if (auto p = Opt(j, "strict"))
    {
        CheckKeys(*p, "strict", {"versions", "session", "pathResolution", "requireReloadPermission"});
        if (auto q = Opt(*p, "versions"))
            st.strictVersions = Bool(*q, "strict.versions");
        if (auto q = Opt(*p, "session"))
            st.strictSession = Bool(*q, "strict.session");
        if (auto q = Opt(*p, "pathResolution"))
            st.strictPathResolution = Bool(*q, "strict.pathResolution");
        if (auto q = Opt(*p, "requireReloadPermission"))
            st.requireReloadPermission = Bool(*q, "strict.requireReloadPermission");
    }
    if (auto p = Opt(j, "faults"))
    {
        const json& a = Arr(*p, "faults");
        for (size_t i = 0; i < a.size(); ++i)
        {
            FaultSpec f;
            ParseFault(a[i], Idx("faults", i), f);
            st.faults.push_back(f);
        }
    }
    if (auto p = Opt(j, "platform"))
    {
        CheckKeys(*p, "platform",
                  {"clock", "enumDisplaySettingsFails", "extraMonitors", "realSleep", "dwmapi", "registry", "files",
                   "knownFolders", "libraries"});
        if (auto q = Opt(*p, "clock"))
        {
            std::string c = Str(*q, "platform.clock", 32);
            SYSTEMTIME tm;
            // "system" leaves clock unset. Any other text must parse as a timestamp and is kept as
            // text; ParseClock is used only to check it.
            if (c != "system" && !ParseClock(c, &tm))
                Fail("platform.clock", "must be \"system\" or \"YYYY-MM-DDTHH:MM:SS[.mmm]\"");
            if (c != "system")
                st.clock = c;
        }
        if (auto q = Opt(*p, "enumDisplaySettingsFails"))
        {
            const json& a = Arr(*q, "platform.enumDisplaySettingsFails");
            for (size_t i = 0; i < a.size(); ++i)
                st.enumDisplaySettingsFails.push_back(Str(a[i], Idx("platform.enumDisplaySettingsFails", i), 31));
        }
        if (auto q = Opt(*p, "extraMonitors"))
        {
            const json& a = Arr(*q, "platform.extraMonitors");
            for (size_t i = 0; i < a.size(); ++i)
            {
                std::string mp = Idx("platform.extraMonitors", i);
                CheckKeys(a[i], mp, {"monitor", "device", "rect", "primary"});
                ExtraMonitor m;
                m.monitor = U32(Req(a[i], mp, "monitor"), Sub(mp, "monitor"));
                if (m.monitor == 0)
                    Fail(Sub(mp, "monitor"), "must not be 0");
                m.device = Str(Req(a[i], mp, "device"), Sub(mp, "device"), 31);
                // The rect is written like a box but stored as edges: [0, 0, 1920, 1080] gives
                // left 0, top 0, right 1920 and bottom 1080.
                NvSBox b = ParseBox(Req(a[i], mp, "rect"), Sub(mp, "rect"));
                m.rect = RECT{b.sX, b.sY, b.sWidth, b.sHeight};  // left, top, right, bottom
                if (auto r = Opt(a[i], "primary"))
                    m.primary = Bool(*r, Sub(mp, "primary"));
                st.extraMonitors.push_back(m);
            }
        }
        CheckPlatformStandIns(*p);
        json rest = json::object();
        for (const char* k : {"realSleep", "dwmapi", "registry", "files", "knownFolders", "libraries"})
            if (auto q = Opt(*p, k))
                rest[k] = *q;
        if (!rest.empty())
            st.platformPassThrough = rest.dump();
    }
}

ojson TimingJson(const NV_TIMING& t)
{
    // Writes the short {w, h, rrx1k} form when t is byte for byte what MakeTiming builds from its
    // size and rate, so it reads back the same. Any other timing is written field by field in
    // kTimingFields order.
    NV_TIMING s = MakeTiming(t.HVisible, t.VVisible, t.rrx1k);
    ojson o;
    if (memcmp(&s, &t, sizeof t) == 0)
    {
        o["w"] = t.HVisible;
        o["h"] = t.VVisible;
        o["rrx1k"] = t.rrx1k;
        return o;
    }
    const NvU32* f = &t.HVisible;
    for (size_t i = 0; i < 16; ++i)
        o[kTimingFields[i]] = f[i];
    return o;
}

ojson LuidJson(const LUID& l)
{
    // Writes low as a hex string and high as a signed number, the forms ParseLuid reads.
    ojson o;
    o["low"] = Hex(l.LowPart);
    o["high"] = l.HighPart;
    return o;
}

ojson BoxJson(const NvSBox& b)
{
    // Uses the same [x, y, width, height] order that ParseBox reads.
    return ojson::array({b.sX, b.sY, b.sWidth, b.sHeight});
}

}  // namespace

bool ParseRig(const std::string& text, State* state, std::string* error)
{
    // Parses, checks and completes a rig in a local State, so *state is replaced only on success;
    // on failure error, if not null, gets the message. JSON syntax errors, refusals from Fail, and
    // other library exceptions such as a wrong JSON type each get their own prefix. Running out of
    // memory is passed on.
    State st;
    try
    {
        json j = json::parse(text);
        ParseTop(j, st);
        // Runs only after every check has passed, so FinishLoadedState can rely on each path
        // having a known first target.
        FinishLoadedState(st);
    }
    catch (const json::parse_error& e)
    {
        if (error)
            *error = std::string("not valid JSON: ") + e.what();  // what() names the line and column
        return false;
    }
    catch (const RigError& e)
    {
        if (error)
            *error = e.what();
        return false;
    }
    catch (const std::bad_alloc&)
    {
        throw; // says nothing about the rig: no verdict
    }
    catch (const std::exception& e)
    {
        if (error)
            *error = std::string("bad rig: ") + e.what();
        return false;
    }
    *state = std::move(st);
    return true;
}

std::string SerializeRig(const State& st)
{
    // Writes the state as rig text that ParseRig reads back. ordered_json keeps keys in the order
    // set here. Logical GPUs, source sizes and positions, and the grids and paths
    // FinishLoadedState added are all written out, so a re-read does not depend on those defaults.
    ojson j;
    j["format"] = kRigFormat;
    {
        ojson s;
        s["initStatus"] = st.initStatus;
        s["libraryPresent"] = st.libraryPresent;
        if (!st.errorTexts.empty())
        {
            ojson t = ojson::object();
            for (auto& [code, text] : st.errorTexts)
                t[std::to_string(code)] = text;
            s["errorTexts"] = t;
        }
        j["session"] = s;
    }
    j["driver"] = {{"version", st.driverVersion}, {"branch", st.branch}};
    ojson gpus = ojson::array();
    for (const Gpu& g : st.gpus)
    {
        ojson o;
        o["name"] = g.name;
        o["handle"] = Hex(g.handle);
        // The 16 bytes become 32 uppercase hex digits. Each snprintf writes two digits and a
        // terminator that the next call overwrites, and the last terminator ends the string at
        // serial[32].
        char serial[33];
        for (int i = 0; i < 16; ++i)
            snprintf(serial + 2 * i, 3, "%02X", g.boardSerial[i]);
        o["boardSerial"] = serial;
        o["pci"] = {{"deviceId", Hex(g.deviceId)},
                    {"subSystemId", Hex(g.subSystemId)},
                    {"revisionId", Hex(g.revisionId)},
                    {"extDeviceId", Hex(g.extDeviceId)}};
        o["bus"] = {{"type", g.busType}, {"id", g.busId}, {"slotId", g.busSlotId}};
        o["adapterLuid"] = LuidJson(g.adapterLuid);
        o["workstationFeatureSupport"] = g.workstationFeatureSupport;
        o["quadroStatus"] = g.quadroStatus;
        o["frameBufferKB"] = g.frameBufferKB;
        o["vbios"] = {{"version", g.vbiosVersion}, {"revision", Hex(g.vbiosRevision)}, {"oemRevision", g.vbiosOemRevision}};
        o["workstationFeatures"] = {{"configured", Hex(g.configuredFeatures)}, {"consistent", Hex(g.consistentFeatures)}};
        o["perfDecrease"] = Hex(g.perfDecrease);
        o["ecc"] = g.ecc;
        o["mosaicCapable"] = g.mosaicCapable;
        o["maxMosaicDisplays"] = g.maxMosaicDisplays;
        gpus.push_back(o);
    }
    j["gpus"] = gpus;
    // Written only when the rig gave the section, so an absent section stays absent.
    if (st.topologiesGiven)
    {
        ojson a = ojson::array();
        for (const GpuTopology& t : st.gpuTopologies)
            a.push_back({{"gpus", t.gpus}, {"bridge", t.bridge}});
        j["gpuTopologies"] = a;
    }
    {
        ojson a = ojson::array();
        for (const LogicalGpu& l : st.logicalGpus)
            a.push_back({{"gpus", l.gpus}, {"adapterLuid", LuidJson(l.adapterLuid)}, {"handle", Hex(l.handle)}});
        j["logicalGpus"] = a;
    }
    ojson displays = ojson::array();
    for (const Display& d : st.displays)
    {
        ojson o;
        o["id"] = Hex(d.id);
        o["gpu"] = d.gpu;
        o["outputId"] = Hex(d.outputId);
        o["targetId"] = d.targetId;
        o["connector"] = d.connector;
        o["connected"] = d.connected;
        o["physicallyConnected"] = d.physicallyConnected;
        o["osVisible"] = d.osVisible;
        o["listed"] = d.listed;
        // Writes exactly one EDID form, mirroring the reader: null for none, raw hex for a block
        // given as hex, and otherwise the name from which ParseDisplay rebuilds it.
        if (!d.hasEdid)
            o["edid"] = nullptr;
        else if (d.edidFromHex)
        {
            std::string hex;
            char b[3];
            for (uint8_t v : d.edid)
            {
                snprintf(b, sizeof b, "%02X", v);
                hex += b;
            }
            o["edidHex"] = hex;
        }
        else
            o["edidName"] = d.edidName;
        o["edidVersion"] = d.edidVersion;
        o["timing"] = TimingJson(d.nativeTiming);
        // currentTiming is written only when it differs from the native timing, since the reader
        // defaults it to native.
        if (memcmp(&d.currentTiming, &d.nativeTiming, sizeof(NV_TIMING)) != 0)
            o["currentTiming"] = TimingJson(d.currentTiming);
        if (!d.modes.empty())
        {
            ojson a = ojson::array();
            for (const Mode& m : d.modes)
                a.push_back({{"w", m.w}, {"h", m.h}, {"freq", m.freq}});
            o["modes"] = a;
        }
        o["wrongConnector"] = d.wrongConnector;
        o["composition"] = d.composition;
        o["maxWarpVertices"] = d.maxWarpVertices;
        // Only the scanout fields that are set are written, and the object only when at least one
        // is.
        ojson sc = ojson::object();
        if (d.scanout.sourceDesktopRect)
            sc["sourceDesktopRect"] = BoxJson(*d.scanout.sourceDesktopRect);
        if (d.scanout.sourceViewportRect)
            sc["sourceViewportRect"] = BoxJson(*d.scanout.sourceViewportRect);
        if (d.scanout.targetViewportRect)
            sc["targetViewportRect"] = BoxJson(*d.scanout.targetViewportRect);
        if (d.scanout.targetWidth)
            sc["targetWidth"] = *d.scanout.targetWidth;
        if (d.scanout.targetHeight)
            sc["targetHeight"] = *d.scanout.targetHeight;
        if (d.scanout.sourceToTargetRotation)
            sc["sourceToTargetRotation"] = *d.scanout.sourceToTargetRotation;
        if (!sc.empty())
            o["scanout"] = sc;
        o["warp"] = {{"enabled", d.warp.enabled},
                     {"numVertices", d.warp.numVertices},
                     {"checksum", Hex(d.warp.checksum)},
                     {"sticky", d.warp.sticky}};
        o["intensity"] = {{"enabled", d.intensity.enabled},
                          {"width", d.intensity.width},
                          {"height", d.intensity.height},
                          {"checksum", Hex(d.intensity.checksum)},
                          {"sticky", d.intensity.sticky}};
        if (d.lenient)
            o["lenient"] = true;
        displays.push_back(o);
    }
    j["displays"] = displays;
    ojson grids = ojson::array();
    for (const Grid& g : st.grids)
    {
        const NV_MOSAIC_GRID_TOPO_V2& t = g.topo;
        ojson o;
        o["rows"] = t.rows;
        o["columns"] = t.columns;
        o["displaySettings"] = {{"width", t.displaySettings.width},
                                {"height", t.displaySettings.height},
                                {"bpp", t.displaySettings.bpp},
                                {"freq", t.displaySettings.freq},
                                {"version", Hex(t.displaySettings.version)}};
        o["applyWithBezelCorrect"] = t.applyWithBezelCorrect != 0;
        ojson entries = ojson::array();
        for (NvU32 k = 0; k < t.displayCount && k < NV_MOSAIC_MAX_DISPLAYS; ++k)
        {
            const NV_MOSAIC_GRID_TOPO_DISPLAY_V2& e = t.displays[k];
            ojson eo;
            eo["display"] = Hex(e.displayId);
            // Entry fields are written only when nonzero.
            if (e.overlapX)
                eo["overlapX"] = e.overlapX;
            if (e.overlapY)
                eo["overlapY"] = e.overlapY;
            if (e.rotation)
                eo["rotation"] = (uint32_t)e.rotation;
            if (e.cloneGroup)
                eo["cloneGroup"] = e.cloneGroup;
            if (e.pixelShiftType)
                eo["pixelShiftType"] = e.pixelShiftType;
            entries.push_back(eo);
        }
        o["entries"] = entries;
        if (g.lenient)
            o["lenient"] = true;
        if (g.noPath)
            o["noPath"] = true;
        grids.push_back(o);
    }
    j["grids"] = grids;
    ojson paths = ojson::array();
    for (const Path& p : st.paths)
    {
        ojson o;
        o["sourceId"] = p.sourceId;
        o["gdiName"] = p.gdiName;
        o["monitor"] = Hex(p.monitor);
        o["nonNvidiaAdapter"] = p.nonNvidiaAdapter;
        o["adapterLuid"] = LuidJson(p.adapterLuid);
        if (p.noOrientation)
            o["noOrientation"] = true;
        // The position is always written, which meets the reader's rule for two or more paths; the
        // size written is the one filled in from the grid.
        o["sourceMode"] = {{"width", p.sourceMode.resolution.width},
                           {"height", p.sourceMode.resolution.height},
                           {"colorDepth", p.sourceMode.resolution.colorDepth},
                           {"colorFormat", p.sourceMode.colorFormat},
                           {"x", p.sourceMode.position.x},
                           {"y", p.sourceMode.position.y},
                           {"primary", p.sourceMode.bGDIPrimary != 0}};
        ojson targets = ojson::array();
        for (const Target& t : p.targets)
        {
            const auto& dt = t.details;
            targets.push_back({{"display", Hex(t.displayId)},
                               {"targetId", t.targetId},
                               {"details",
                                {{"rotation", (uint32_t)dt.rotation},
                                 {"scaling", (uint32_t)dt.scaling},
                                 {"refreshRate1K", dt.refreshRate1K},
                                 {"primary", dt.primary != 0},
                                 {"timingOverride", (uint32_t)dt.timingOverride},
                                 {"timing", TimingJson(dt.timing)}}}});
        }
        o["targets"] = targets;
        paths.push_back(o);
    }
    j["paths"] = paths;
    {
        ojson v;
        ojson rules = ojson::object();
        // Only disabled bits are written, each as false under its number.
        for (int b = 0; b <= 10; ++b)
            if (st.disabledRules & (1u << b))
                rules[std::to_string(b)] = false;
        if (!rules.empty())
            v["rules"] = rules;
        v["failStatus"] = st.failStatus;
        v["reloadWarning"] = st.reloadWarning;
        if (!st.inject.empty())
        {
            ojson a = ojson::array();
            for (const InjectedFlags& f : st.inject)
                a.push_back({{f.gridOf ? "gridOf" : "display", Hex(f.display)},
                             {"errorFlags", Hex(f.errorFlags)},
                             {"warningFlags", Hex(f.warningFlags)}});
            v["inject"] = a;
        }
        j["validation"] = v;
    }
    j["strict"] = {{"versions", st.strictVersions},
                   {"session", st.strictSession},
                   {"pathResolution", st.strictPathResolution},
                   {"requireReloadPermission", st.requireReloadPermission}};
    if (!st.faults.empty())
    {
        ojson a = ojson::array();
        for (const FaultSpec& f : st.faults)
        {
            ojson o;
            o["call"] = f.call;
            // status is left out only for a countDelta fault whose status is NVAPI_ERROR. The
            // reader accepts that because countDelta is present and leaves status at the FaultSpec
            // default.
            if (!f.countDelta || f.status != NVAPI_ERROR)
                o["status"] = f.status;
            ojson m = ojson::object();
            if (f.pass)
                m["pass"] = *f.pass;
            if (f.display)
                m["display"] = Hex(*f.display);
            if (f.gpu)
                m["gpu"] = *f.gpu;
            if (f.logicalGpu)
                m["logicalGpu"] = *f.logicalGpu;
            if (f.index)
                m["index"] = *f.index;
            if (f.name)
                m["name"] = *f.name;
            if (f.flagsAll)
                m["flagsAll"] = Hex(f.flagsAll);
            if (f.flagsNone)
                m["flagsNone"] = Hex(f.flagsNone);
            if (f.matchStatus)
                m["status"] = *f.matchStatus;
            if (!m.empty())
                o["match"] = m;
            o["skip"] = f.skip;
            o["times"] = f.times;
            o["mode"] = f.after ? "after" : "before";
            if (f.countDelta)
                o["countDelta"] = *f.countDelta;
            a.push_back(o);
        }
        j["faults"] = a;
    }
    ojson plat = ojson::object();
    if (st.clock)
        plat["clock"] = *st.clock;
    if (!st.enumDisplaySettingsFails.empty())
        plat["enumDisplaySettingsFails"] = st.enumDisplaySettingsFails;
    if (!st.extraMonitors.empty())
    {
        ojson a = ojson::array();
        for (const ExtraMonitor& m : st.extraMonitors)
            a.push_back({{"monitor", Hex(m.monitor)},
                         {"device", m.device},
                         {"rect", {m.rect.left, m.rect.top, m.rect.right, m.rect.bottom}},
                         {"primary", m.primary}});
        plat["extraMonitors"] = a;
    }
    if (!st.platformPassThrough.empty())
    {
        // Pass-through keys are parsed back and merged into platform after clock and
        // extraMonitors, so the file carries them unchanged.
        ojson rest = ojson::parse(st.platformPassThrough);
        for (auto it = rest.begin(); it != rest.end(); ++it)
            plat[it.key()] = it.value();
    }
    if (!plat.empty())
        j["platform"] = plat;
    // Output uses a two-space indent and ends with a newline.
    return j.dump(2) + "\n";
}

}  // namespace nvsim
