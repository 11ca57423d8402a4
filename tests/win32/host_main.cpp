// A host as the library's users write one: it loads BTEDriverLib.dll at run
// time, looks up every function the public header declares, and drives the
// parameter, preset, knob, limiter and spectrum calls, then the device side on
// a machine without the virtual device. It links nothing of the library and
// includes none of its headers: the types below are the host's own reading of
// the interface, as a host in another language would have them.
//
// Usage: bte_host [path of BTEDriverLib.dll [folder of the shipped presets]].
// Exit code 0 when every check held.

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

// What the header declares, made from it at build time.
const char* const kDeclaredExports[] = {
#include "declared_exports.inc"
};

// Every export of the finished interface, by family. A name the header does
// not declare yet is reported and its checks are left out.
const char* const kFullInterface[] = {
    "BTEDriverLib_Create", "BTEDriverLib_Destroy", "BTEDriverLib_ConfigureDrivers", "BTEDriverLib_RestoreDrivers",
    "BTEDriverLib_GetDeviceNameAtIndex", "BTEDriverLib_SetOutputDevice",
    "BTEDriverLib_BTEGetBTEEnabled", "BTEDriverLib_BTESetBTEEnabled", "BTEDriverLib_BTEGetKidSafeEnabled",
    "BTEDriverLib_BTESetKidSafeEnabled", "BTEDriverLib_BTEGetStereoWidenEnabled",
    "BTEDriverLib_BTESetStereoWidenEnabled",
    "BTEDriverLib_BTEGetStereoWidenGain", "BTEDriverLib_BTEGetStereoWidenGain_dB",
    "BTEDriverLib_BTESetStereoWidenGain", "BTEDriverLib_BTESetStereoWidenGain_dB",
    "BTEDriverLib_BTELoadPreset", "BTEDriverLib_BTELoadStereoWidenProfile", "BTEDriverLib_BTEFlattenAll",
    "BTEDriverLib_FcKnobMoved", "BTEDriverLib_QKnobMoved", "BTEDriverLib_GKnobMoved", "BTEDriverLib_GetFcKnob",
    "BTEDriverLib_GetQKnob", "BTEDriverLib_GetGKnob",
    "BTEDriverLib_YLimSetEnabled", "BTEDriverLib_YLimSetInputGain", "BTEDriverLib_YLimSetThreshold",
    "BTEDriverLib_YLimSetCeiling", "BTEDriverLib_YLimSetReleaseTime", "BTEDriverLib_YLimEnableSoftClip",
    "BTEDriverLib_W1FastLimSetEnabled", "BTEDriverLib_W1FastLimSetInputs", "BTE_W1Limiter_SetBypass",
    "BTE_W1Limiter_SetInputGain", "BTE_W1Limiter_SetInputGain_dB", "BTE_W1Limiter_SetThreshold",
    "BTE_W1Limiter_SetThreshold_dB", "BTE_W1Limiter_SetCeiling", "BTE_W1Limiter_SetCeiling_dB",
    "BTE_W1Limiter_SetReleaseTime",
    "BTEDriverLib_SetFftEnabled", "BTEDriverLib_GetFftValues",
};
static_assert(std::size(kFullInterface) == 43);

// The interface's result codes.
constexpr int32_t kResultUnchanged = 1;
constexpr int32_t kResultDriverNotFound = 1001;
constexpr int32_t kResultTransportFailed = 1003;

// The argument types: bool is one byte, wide strings are UTF-16.
using Handle = void*;
using Bool = uint8_t;
using Wide = wchar_t;

HMODULE library = nullptr;
int failures = 0;
std::vector<std::string> leftOut;

void check(bool holds, const char* what)
{
    std::printf("%s %s\n", holds ? "ok  " : "FAIL", what);
    std::fflush(stdout);
    if (!holds) {
        ++failures;
    }
}

bool isDeclared(const char* name)
{
    for (const char* declared : kDeclaredExports) {
        if (std::strcmp(declared, name) == 0) {
            return true;
        }
    }
    return false;
}

// The export as a typed pointer; null when the header does not declare it yet
// (it is then listed as left out). A declared name must resolve: that was
// checked for every one before anything is driven.
template <typename Function>
Function find(const char* name)
{
    if (!isDeclared(name)) {
        if (std::find(leftOut.begin(), leftOut.end(), name) == leftOut.end()) {
            leftOut.emplace_back(name);
        }
        return nullptr;
    }
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// All of a family's calls, or none of them.
template <typename... Functions>
bool allFound(Functions... functions)
{
    return ((functions != nullptr) && ...);
}

void resolveEveryDeclaredExport()
{
    int resolved = 0;
    for (const char* name : kDeclaredExports) {
        if (GetProcAddress(library, name) != nullptr) {
            ++resolved;
        } else {
            std::printf("FAIL GetProcAddress(%s)\n", name);
            ++failures;
        }
    }
    std::printf("%s %d of the header's %zu exports resolve by name\n", resolved == int(std::size(kDeclaredExports)) ? "ok  " : "FAIL",
                resolved, std::size(kDeclaredExports));
    for (const char* name : kDeclaredExports) {
        bool known = false;
        for (const char* full : kFullInterface) {
            known = known || std::strcmp(full, name) == 0;
        }
        if (!known) {
            std::printf("note the header declares %s, which this host does not drive\n", name);
        }
    }
}

void driveEngineSwitches()
{
    auto getEnabled = find<int32_t (*)()>("BTEDriverLib_BTEGetBTEEnabled");
    auto setEnabled = find<void (*)(int32_t)>("BTEDriverLib_BTESetBTEEnabled");
    auto getKidSafe = find<int32_t (*)()>("BTEDriverLib_BTEGetKidSafeEnabled");
    auto setKidSafe = find<void (*)(int32_t)>("BTEDriverLib_BTESetKidSafeEnabled");
    auto getWiden = find<int32_t (*)()>("BTEDriverLib_BTEGetStereoWidenEnabled");
    auto setWiden = find<void (*)(int32_t)>("BTEDriverLib_BTESetStereoWidenEnabled");
    if (!allFound(getEnabled, setEnabled, getKidSafe, setKidSafe, getWiden, setWiden)) {
        return;
    }
    setEnabled(5);
    check(getEnabled() == 5, "the engine switch keeps the value given (5)");
    setKidSafe(3);
    check(getKidSafe() == 3, "the kid-safe switch keeps the value given (3)");
    setKidSafe(0);
    setWiden(7);
    check(getWiden() == 1, "any non-zero value switches the widener on");
    setWiden(0);
    check(getWiden() == 0, "0 switches the widener off");
}

void driveStereoWidenGain()
{
    auto get = find<float (*)()>("BTEDriverLib_BTEGetStereoWidenGain");
    auto getDb = find<float (*)()>("BTEDriverLib_BTEGetStereoWidenGain_dB");
    auto set = find<void (*)(float)>("BTEDriverLib_BTESetStereoWidenGain");
    auto setDb = find<void (*)(float)>("BTEDriverLib_BTESetStereoWidenGain_dB");
    if (!allFound(get, getDb, set, setDb)) {
        return;
    }
    set(2.0f);
    check(get() == 2.0f, "widen gain 2.0 is taken");
    set(0.9f);
    set(4.0f);
    check(get() == 2.0f, "widen gains 0.9 and 4.0 are refused");
    setDb(6.0f);
    // The library converts in double and rounds to single; so do we, with the
    // same runtime's pow, so the result is the same float.
    check(get() == static_cast<float>(std::pow(10.0, 6.0 / 20.0)), "widen gain +6 dB is 10^(6/20)");
    // 20 log10 of a float that is 10^0.3 to within half a unit in the last
    // place: within 1e-4 dB of 6.
    check(std::fabs(getDb() - 6.0f) < 1e-4f, "widen gain reads back as 6 dB");
}

void driveKnobs()
{
    auto fcMoved = find<void (*)(int32_t, int32_t)>("BTEDriverLib_FcKnobMoved");
    auto qMoved = find<void (*)(int32_t, int32_t)>("BTEDriverLib_QKnobMoved");
    auto gMoved = find<void (*)(int32_t, int32_t)>("BTEDriverLib_GKnobMoved");
    auto getFc = find<int32_t (*)(int32_t)>("BTEDriverLib_GetFcKnob");
    auto getQ = find<int32_t (*)(int32_t)>("BTEDriverLib_GetQKnob");
    auto getG = find<int32_t (*)(int32_t)>("BTEDriverLib_GetGKnob");
    if (!allFound(fcMoved, qMoved, gMoved, getFc, getQ, getG)) {
        return;
    }
    // A Q position first: the frequency knob moves a band only once it has one.
    qMoved(0, 3);
    fcMoved(0, 15);
    gMoved(10, 30);
    qMoved(11, 5);
    fcMoved(1, 49);
    gMoved(1, 24);
    check(getQ(0) == 3 && getFc(0) == 15 && getG(0) == 30, "band 0 knobs read back 15, 3, 30");
    check(getFc(10) == getFc(0) && getG(10) == getG(0), "knob 10 reads band 0");
    check(getQ(1) == 5 && getFc(11) == 49 && getG(11) == 24, "band 1 knobs read back 49, 5, 24");
}

// presetDir: the shipped presets' folder, or null to try only missing files.
void drivePresets(const char* presetDir)
{
    auto loadPreset = find<int32_t (*)(const char*)>("BTEDriverLib_BTELoadPreset");
    auto loadProfile = find<int32_t (*)(const char*)>("BTEDriverLib_BTELoadStereoWidenProfile");
    auto flattenAll = find<void (*)()>("BTEDriverLib_BTEFlattenAll");
    auto getFc = find<int32_t (*)(int32_t)>("BTEDriverLib_GetFcKnob");
    auto getQ = find<int32_t (*)(int32_t)>("BTEDriverLib_GetQKnob");
    auto getG = find<int32_t (*)(int32_t)>("BTEDriverLib_GetGKnob");
    if (!allFound(loadPreset, loadProfile, flattenAll, getFc, getQ, getG)) {
        return;
    }
    const char* missing = "Z:\\no\\such\\folder\\preset.txt";
    check(loadPreset(missing) == 1, "a preset that cannot be opened gives 1");
    check(loadProfile(missing) == 1, "a widener profile that cannot be opened gives 1");
    if (presetDir == nullptr) {
        std::printf("note no preset folder given: no preset file is loaded\n");
        return;
    }
    const std::string folder = presetDir;
    check(loadPreset((folder + "/music.txt").c_str()) == 0, "the shipped music preset loads");
    check(loadProfile((folder + "/widener.txt").c_str()) == 0, "the shipped widener profile loads");
    flattenAll();
    check(getFc(0) == 0 && getQ(0) == 4 && getG(0) == 24 && getFc(1) == 30 && getQ(1) == 4 && getG(1) == 24,
          "FlattenAll leaves the knobs at 0, 4, 24 and 30, 4, 24");
}

void driveLimiters()
{
    auto yEnabled = find<void (*)(Bool)>("BTEDriverLib_YLimSetEnabled");
    auto yInput = find<void (*)(float)>("BTEDriverLib_YLimSetInputGain");
    auto yThreshold = find<void (*)(float)>("BTEDriverLib_YLimSetThreshold");
    auto yCeiling = find<void (*)(float)>("BTEDriverLib_YLimSetCeiling");
    auto yRelease = find<void (*)(float)>("BTEDriverLib_YLimSetReleaseTime");
    auto ySoftClip = find<void (*)(Bool)>("BTEDriverLib_YLimEnableSoftClip");
    auto wEnabled = find<void (*)(Bool)>("BTEDriverLib_W1FastLimSetEnabled");
    auto wInputs = find<void (*)(float, float, float)>("BTEDriverLib_W1FastLimSetInputs");
    auto wBypass = find<void (*)(int32_t)>("BTE_W1Limiter_SetBypass");
    auto wInput = find<void (*)(float)>("BTE_W1Limiter_SetInputGain");
    auto wInputDb = find<void (*)(float)>("BTE_W1Limiter_SetInputGain_dB");
    auto wThreshold = find<void (*)(float)>("BTE_W1Limiter_SetThreshold");
    auto wThresholdDb = find<void (*)(float)>("BTE_W1Limiter_SetThreshold_dB");
    auto wCeiling = find<void (*)(float)>("BTE_W1Limiter_SetCeiling");
    auto wCeilingDb = find<void (*)(float)>("BTE_W1Limiter_SetCeiling_dB");
    auto wRelease = find<void (*)(float)>("BTE_W1Limiter_SetReleaseTime");
    if (allFound(yEnabled, yInput, yThreshold, yCeiling, yRelease, ySoftClip)) {
        // The limiters have no getters: what a host can see is that values in
        // and out of range are taken or dropped without harm.
        yEnabled(1);
        yInput(1.5f);
        yThreshold(0.8f);
        yCeiling(0.9f);
        yRelease(50.0f);
        ySoftClip(1);
        yInput(-1.0f);
        yRelease(1000.0f);
        yEnabled(0);
        check(true, "Y limiter calls in and out of range return");
    }
    if (allFound(wEnabled, wInputs, wBypass, wInput, wInputDb, wThreshold, wThresholdDb, wCeiling, wCeilingDb,
                 wRelease)) {
        wEnabled(1);
        wInputs(0.7f, 0.9f, 20.0f);
        wBypass(0);
        wInput(1.2f);
        wInputDb(3.0f);
        wThreshold(0.5f);
        wThresholdDb(-3.0f);
        wCeiling(0.95f);
        wCeilingDb(-1.0f);
        wRelease(100.0f);
        wInputDb(40.0f);
        wRelease(0.0f);
        wBypass(1);
        check(true, "W1 limiter calls in and out of range return");
    }
}

void driveSpectrum()
{
    auto setEnabled = find<void (*)(Bool)>("BTEDriverLib_SetFftEnabled");
    auto getValues = find<int32_t (*)(double*, double*, double*, double*)>("BTEDriverLib_GetFftValues");
    if (!allFound(setEnabled, getValues)) {
        return;
    }
    // Nothing has played, so nothing has been captured.
    std::vector<double> leftRe(1024, -1.0), leftIm(1024, -1.0), rightRe(1024, -1.0), rightIm(1024, -1.0);
    setEnabled(1);
    check(getValues(leftRe.data(), leftIm.data(), rightRe.data(), rightIm.data()) == 0,
          "no spectrum before any block has played");
    setEnabled(0);
}

void driveDeviceSide()
{
    auto create = find<Handle (*)()>("BTEDriverLib_Create");
    auto destroy = find<void (*)(Handle)>("BTEDriverLib_Destroy");
    auto configure = find<int32_t (*)(Handle, Bool)>("BTEDriverLib_ConfigureDrivers");
    auto restore = find<void (*)(Handle)>("BTEDriverLib_RestoreDrivers");
    auto nameAt = find<void (*)(Handle, int32_t, Wide*)>("BTEDriverLib_GetDeviceNameAtIndex");
    auto setOutput = find<int32_t (*)(Handle, const Wide*)>("BTEDriverLib_SetOutputDevice");
    auto getEnabled = find<int32_t (*)()>("BTEDriverLib_BTEGetBTEEnabled");
    if (!allFound(create, destroy)) {
        return;
    }
    destroy(nullptr);
    check(true, "Destroy ignores a null handle");
    Handle handle = create();
    check(handle != nullptr, "Create gives a handle");
    if (handle == nullptr) {
        return;
    }

    if (nameAt != nullptr) {
        Wide name[40];
        int32_t count = 0;
        for (;; ++count) {
            std::fill(std::begin(name), std::end(name), L'#');
            nameAt(handle, count, name);
            if (name[0] == L'#') {
                break;  // an untouched buffer ends the list
            }
            std::printf("     output device %d: %ls\n", count, name);
        }
        std::fill(std::begin(name), std::end(name), L'#');
        nameAt(handle, -1, name);
        check(name[0] == L'#', "index -1 leaves the name buffer untouched");
        std::printf("     %d output device(s)\n", count);
    }

    if (setOutput != nullptr) {
        // Without the virtual driver no stream can start; the name sticks all
        // the same, so the second call is the unchanged one.
        check(setOutput(handle, L"Speakers") == kResultTransportFailed,
              "SetOutputDevice without the virtual driver gives 1003");
        check(setOutput(handle, L"Speakers") == kResultUnchanged, "SetOutputDevice with the same name gives 1");
    }

    if (configure != nullptr && restore != nullptr) {
        int32_t before = getEnabled != nullptr ? getEnabled() : 0;
        int32_t result = configure(handle, 0);
        std::printf("     ConfigureDrivers gave %d\n", result);
        check(result == kResultDriverNotFound, "ConfigureDrivers without the virtual device gives 1001");
        if (getEnabled != nullptr) {
            check(getEnabled() == before, "a 1001 start leaves the engine record alone");
        }
        restore(handle);
        check(true, "RestoreDrivers returns");
        check(configure(handle, 1) == kResultDriverNotFound, "ConfigureDrivers again, moving the volume: 1001");
        restore(handle);
    } else {
        std::printf("note ConfigureDrivers and RestoreDrivers are not exported yet: the device-side start is not driven\n");
    }
    destroy(handle);
    check(true, "Destroy returns");
}

}  // namespace

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "BTEDriverLib.dll";
    const char* presetDir = argc > 2 ? argv[2] : nullptr;
    library = LoadLibraryA(path);
    if (library == nullptr) {
        std::printf("FAIL LoadLibrary(%s): error %lu\n", path, GetLastError());
        return 1;
    }
    std::printf("ok   LoadLibrary(%s)\n", path);
    resolveEveryDeclaredExport();
    if (failures == 0) {
        driveEngineSwitches();
        driveStereoWidenGain();
        driveKnobs();
        drivePresets(presetDir);
        driveLimiters();
        driveSpectrum();
        driveDeviceSide();
    }
    if (!leftOut.empty()) {
        std::printf("note %zu of the interface's 43 exports are not declared yet:", leftOut.size());
        for (const std::string& name : leftOut) {
            std::printf(" %s", name.c_str());
        }
        std::printf("\n");
    }
    check(FreeLibrary(library) != 0, "FreeLibrary");
    std::printf("%s\n", failures == 0 ? "host: all checks held" : "host: some checks failed");
    return failures == 0 ? 0 : 1;
}
