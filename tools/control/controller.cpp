/*
 * Executes control requests against the running engine and answers in JSON. A request enters
 * through execute, which holds the mutex for its whole length, refuses while suspended, and picks
 * the helper by the first word. The helpers check their arguments, call the library's setters and
 * usually answer with status(), which reads the engine's values back. The preset and profile paths
 * and the last spectra seen are shared between requests and guarded by that mutex. The helpers do
 * not lock it themselves, so they must be called with it held.
 */
#include "tools/control/controller.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "BTEDriverLib.h"
#include "device/devicelist.h"
#include "dsp/state.h"
#include "engine/handle.h"
#include "presets/knobs.h"
#include "tools/commands.h"
#include "tools/preset_check.h"
#include "tools/spectrum_levels.h"

using nlohmann::json;

namespace {

constexpr int32_t kMaxBins = 1024;  // always enough, as the export promises
// A spectrum unchanged for this long means silence: six 40 ms blocks.
constexpr long long kSilentAfterMs = 250;

// Taken from the steady clock, so that setting the system's time cannot make a spectrum look old
// or fresh. Only differences between two values mean anything.
long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Amplitude to decibels: 1.0 gives 0 dB and 0.5 gives about -6.02 dB. Zero gives minus infinity,
// which the JSON library writes as null.
double toDb(float linear)
{
    return 20.0 * std::log10(static_cast<double>(linear));
}

// Settings are single-precision values; an answer shows them to the digits
// they hold, not their binary remainders (-1 dB, not -0.9999991).
double shown(double value, int decimals)
{
    // For example 6.0206 with two decimals becomes 602.06, rounds to 602 and comes back as 6.02.
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

// The inverse of toDb, computed in double and narrowed at the end: -6 dB gives about 0.5012.
float fromDb(double dB)
{
    return static_cast<float>(std::pow(10.0, dB / 20.0));
}

// A whole number in C syntax, nothing before or after it.
bool parseInt(const std::string& text, int& value)
{
    const char* end = text.data() + text.size();
    // from_chars stops at the first character it cannot use, so "12a" leaves ptr short of the end
    // and is refused. A number too large for int is reported in ec, and a leading space or plus
    // sign is not accepted.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

// A finite decimal number, read the same in every locale.
bool parseNumber(const std::string& text, double& value)
{
    const char* begin = text.data();
    // from_chars does not accept a plus sign, so it is skipped here to let "+3" through. A lone
    // "+" then leaves an empty range and is refused.
    if (!text.empty() && text[0] == '+') {
        ++begin;
    }
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    // The isfinite test is needed because from_chars also reads "inf" and "nan", and a NaN would
    // pass the range checks of the callers, whose comparisons would all be false.
    return ec == std::errc() && ptr == end && begin != end && std::isfinite(value);
}

// Only the exact lower-case words count. With other text the result is false and the variable
// keeps its value.
bool parseSwitch(const std::string& text, bool& on)
{
    if (text == "on") {
        on = true;
        return true;
    }
    if (text == "off") {
        on = false;
        return true;
    }
    return false;
}

// null for silence: JSON has no infinity.
json levelValue(double dbfs)
{
    return std::isfinite(dbfs) ? json(shown(dbfs, 1)) : json(nullptr);
}

// A name the preset list can hold: what a file name of one folder can be,
// never a path and never a hidden file.
bool isPresetName(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name[0] == '.') {
        return false;
    }
    // The ranges are spelled out so that the answer does not depend on the locale; a slash or a
    // byte outside ASCII fails.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.' || c == ' ';
    });
}

bool isReadableFile(const std::string& path)
{
    // The error_code form reports a missing or forbidden path as false instead of throwing. The
    // type test also keeps directories out, which some systems let a stream open.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return false;
    }
    std::ifstream in(path);
    return in.good();
}

// A widener profile sits beside the presets but is not one: its end line
// tells it apart, as `bte dump` does.
bool isWidenerProfile(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 tries the start of the line only, which makes it a prefix test.
        if (line.rfind("Fixed-point Stereo Widening Coefficients:", 0) == 0) {
            return true;
        }
    }
    return false;
}

json findingsOf(const std::string& path, const SettingsLoad& load)
{
    json warnings = json::array();
    for (const SettingsFinding& finding : load.findings) {
        warnings.push_back(formatFinding(path, finding));
    }
    return warnings;
}

// Gives the same words that the limiter request takes, so the "limiter" field of a status can be
// sent back as a request.
const char* limiterChoice(bool yOn, bool w1On)
{
    return yOn ? (w1On ? "both" : "y") : (w1On ? "w1" : "off");
}

}  // namespace

// The shape of a refused request: bte ctl looks for "ok" to choose its exit status and repeats
// "error" on standard error.
json failure(const std::string& message)
{
    return {{"ok", false}, {"error", message}};
}

// Records loadedPreset without loading it, so that status can name a preset that was loaded before
// the first request.
Controller::Controller(EngineHandle& handle, std::vector<std::string> presetFolders, std::string loadedPreset)
    : handle_(handle), presetFolders_(std::move(presetFolders)), presetPath_(std::move(loadedPreset))
{
}

// Scans the folders afresh on each call, so added or removed files show up without a restart. The
// order of the folders is their priority: if the first two both hold music.txt, the first one's
// path is offered and the second's is skipped. It reads only the folder list and takes no lock,
// which lets execute and loadPreset call it with the mutex held.
std::vector<PresetEntry> Controller::presets() const
{
    std::vector<PresetEntry> offered;
    std::set<std::string> names;
    for (const std::string& folder : presetFolders_) {
        std::error_code error;
        // A folder that does not exist is passed over in silence, so a listener without presets of
        // their own still gets the others.
        if (folder.empty() || !std::filesystem::is_directory(folder, error)) {
            continue;
        }
        std::vector<PresetEntry> here;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            const std::filesystem::path& path = entry.path();
            const std::string name = path.stem().string();
            // The tests on the name come first, so files that cannot qualify are not opened. The
            // widener test comes last because it may read a file to its end.
            if (path.extension() != ".txt" || !isPresetName(name) || names.count(name) != 0 ||
                !isReadableFile(path.string()) || isWidenerProfile(path.string())) {
                continue;
            }
            here.push_back({name, path.string()});
        }
        for (const PresetEntry& entry : here) {
            names.insert(entry.name);
            offered.push_back(entry);
        }
    }
    // Names are unique by now, so comparing them alone fixes the order.
    std::sort(offered.begin(), offered.end(), [](const PresetEntry& a, const PresetEntry& b) { return a.name < b.name; });
    return offered;
}

// Waits for a request in progress to finish, because execute holds the same mutex. Once this
// returns, execute turns requests away before they reach the handle, until resume is called.
void Controller::suspend()
{
    std::lock_guard<std::mutex> lock(mutex_);
    suspended_ = true;
}

void Controller::resume(const std::string& loadedPreset)
{
    std::lock_guard<std::mutex> lock(mutex_);
    suspended_ = false;
    // Routing again starts the engine afresh: the run's own preset, no profile.
    presetPath_ = loadedPreset;
    profilePath_.clear();
}

// Runs one request at a time and always answers with an object, whether it worked or not. The
// first word selects the command, and caller limits what may be named: the page gets presets from
// the list only, other callers may also give files. Commands that change a setting answer with the
// full status, so the caller sees the result without asking again.
json Controller::execute(const std::vector<std::string>& words, Caller caller)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (suspended_) {
        return failure("the sound is being routed again (the sound server or the output went away); ask again shortly");
    }
    if (words.empty()) {
        return failure("empty request; try status");
    }
    const std::string& command = words[0];
    const size_t arguments = words.size() - 1;
    // Gives null when the number of arguments fits and a ready failure otherwise, which is why the
    // callers test is_null. "status now" has one argument where none is wanted and gets the usage
    // text.
    const auto wants = [&](size_t count, const char* usage) -> json {
        return arguments == count ? json() : failure(std::string("usage: ") + usage);
    };
    bool on = false;

    if (command == "status") {
        if (json bad = wants(0, "status"); !bad.is_null()) {
            return bad;
        }
        return status();
    }
    if (command == "levels") {
        if (json bad = wants(0, "levels"); !bad.is_null()) {
            return bad;
        }
        return levels();
    }
    if (command == "spectrum") {
        if (json bad = wants(0, "spectrum"); !bad.is_null()) {
            return bad;
        }
        // Uses spectrumPicture rather than spectrum(), which would lock the mutex a second time in
        // the same thread; a std::mutex does not allow that. The picture carries no "ok", so it is
        // added here.
        json answer = spectrumPicture();
        answer["ok"] = true;
        return answer;
    }
    if (command == "presets") {
        if (json bad = wants(0, "presets"); !bad.is_null()) {
            return bad;
        }
        json names = json::array();
        for (const PresetEntry& entry : presets()) {
            names.push_back(entry.name);
        }
        return {{"ok", true}, {"presets", names}};
    }
    if (command == "engine" || command == "kid-safe" || command == "widen") {
        if (arguments != 1 || !parseSwitch(words[1], on)) {
            return failure("usage: " + command + " on|off");
        }
        if (command == "engine") {
            BTEDriverLib_BTESetBTEEnabled(on ? 1 : 0);
        } else if (command == "kid-safe") {
            BTEDriverLib_BTESetKidSafeEnabled(on ? 1 : 0);
        } else {
            BTEDriverLib_BTESetStereoWidenEnabled(on ? 1 : 0);
        }
        return status();
    }
    if (command == "widen-gain") {
        double dB = 0.0;
        if (arguments != 1 || !parseNumber(words[1], dB)) {
            return failure("usage: widen-gain DB (0 to 12)");
        }
        // The setter drops a value outside its range without a word; the
        // check here is what lets the answer say so.
        if (dB < 0.0 || dB > 12.0) {
            return failure("widen-gain takes 0 to 12 dB");
        }
        BTEDriverLib_BTESetStereoWidenGain_dB(static_cast<float>(dB));
        return status();
    }
    if (command == "flatten") {
        if (json bad = wants(0, "flatten"); !bad.is_null()) {
            return bad;
        }
        BTEDriverLib_BTEFlattenAll();
        // After flattening, neither file describes the sound any more, so status shows null for
        // both.
        presetPath_.clear();
        profilePath_.clear();
        return status();
    }
    if (command == "preset") {
        if (arguments != 1) {
            return failure(caller == Caller::page ? "usage: preset NAME" : "usage: preset NAME|FILE");
        }
        return loadPreset(words[1], caller);
    }
    if (command == "profile") {
        // Tested before the argument count, so the page gets this refusal whatever it sends along.
        if (caller == Caller::page) {
            return failure("the page loads no files");
        }
        if (arguments != 1) {
            return failure("usage: profile FILE");
        }
        return loadProfile(words[1]);
    }
    if (command == "knob") {
        if (arguments != 3) {
            return failure("usage: knob fc|q|g BAND POSITION");
        }
        return moveKnob(words[1], words[2], words[3]);
    }
    // All the words are passed on, since setLimiter uses the first to tell the limiters apart.
    if (command == "limiter" || command == "ylim" || command == "w1") {
        return setLimiter(words);
    }
    if (command == "output") {
        if (arguments != 1) {
            return failure("usage: output NAME");
        }
        return setOutput(words[1]);
    }
    return failure("unknown request '" + command + "'; see bte ctl --help");
}

// Builds the full picture from the engine's current values rather than from what was requested, so
// a setting that was not taken shows its old value. It goes through levels(), which updates the
// remembered spectra, so the mutex must be held.
json Controller::status()
{
    json knobs = json::array();
    for (int band = 0; band < 2; ++band) {
        const BellSection& eq = thisBTE.userEq[band];
        knobs.push_back({{"band", band},
                         {"fc", BTEDriverLib_GetFcKnob(band)},
                         {"q", BTEDriverLib_GetQKnob(band)},
                         {"g", BTEDriverLib_GetGKnob(band)},
                         {"fcHz", sharedLoad(eq.fc)},
                         {"qValue", shown(sharedLoad(eq.q), 3)},
                         {"gainDb", shown(toDb(sharedLoad(eq.g)), 2)}});
    }
    const YLimiterParams& y = thisBTE.ylimiter;
    const W1LimiterParams& w = thisBTE.w1limiter;
    // The stored flag is a bypass, so 0 means that the limiter runs.
    const bool yOn = sharedLoad(y.bypass) == 0;
    const bool w1On = sharedLoad(w.bypass) == 0;
    const json ylimiter = {{"enabled", yOn},
                           {"inputGainDb", shown(toDb(sharedLoad(y.inputGain)), 2)},
                           {"thresholdDb", shown(toDb(sharedLoad(y.threshold)), 2)},
                           {"ceilingDb", shown(toDb(sharedLoad(y.ceiling)), 2)},
                           {"releaseMs", shown(sharedLoad(y.releaseTime), 2)},
                           {"softClip", sharedLoad(y.softClip) != 0}};
    const json w1limiter = {{"enabled", w1On},
                            {"inputGainDb", shown(toDb(sharedLoad(w.inputGain)), 2)},
                            {"thresholdDb", shown(toDb(sharedLoad(w.threshold)), 2)},
                            {"ceilingDb", shown(toDb(sharedLoad(w.ceiling)), 2)},
                            {"releaseMs", shown(sharedLoad(w.releaseTime), 2)}};

    const std::vector<std::string> devices = outputDeviceNames(&handle_);
    const bool playing = handle_.waveOutHandle != nullptr;
    json output = nullptr;
    // The index is checked against the list just fetched, which may be shorter than when the
    // device was chosen; the output then stays null.
    if (playing && handle_.outputDeviceIndex < devices.size()) {
        output = devices[handle_.outputDeviceIndex];
    }
    // What sits queued on the output device: every buffer of the pool.
    json latencyMs = nullptr;
    if (playing && handle_.bufferCount > 0) {
        // Dividing the bytes by 4 gives frames, and 44.1 frames make a millisecond. For example, 4
        // buffers of 7056 bytes hold 28224 bytes, that is 7056 frames or 160 ms.
        const double frames = static_cast<double>(handle_.bufferCount) * handle_.bufferBytes / 4.0;
        latencyMs = std::round(frames / 44.1);
    }
    json preset = nullptr;
    if (!presetPath_.empty()) {
        preset = {{"name", std::filesystem::path(presetPath_).stem().string()}, {"path", presetPath_}};
    }
    // Starts from the answer of levels(), which brings "ok" and "levels"; update then adds the
    // other fields beside them.
    json answer = levels();
    answer.update({{"engine", BTEDriverLib_BTEGetBTEEnabled() != 0},
                   {"kidSafe", BTEDriverLib_BTEGetKidSafeEnabled() != 0},
                   {"widener",
                    {{"enabled", BTEDriverLib_BTEGetStereoWidenEnabled() != 0},
                     {"gainDb", shown(BTEDriverLib_BTEGetStereoWidenGain_dB(), 2)},
                     {"gain", shown(BTEDriverLib_BTEGetStereoWidenGain(), 6)}}},
                   {"preset", preset},
                   {"profile", profilePath_.empty() ? json(nullptr) : json(profilePath_)},
                   {"knobs", knobs},
                   {"limiter", limiterChoice(yOn, w1On)},
                   {"ylimiter", ylimiter},
                   {"w1limiter", w1limiter},
                   {"output", output},
                   {"devices", devices},
                   {"latencyMs", latencyMs}});
    return answer;
}

// Fetches the spectra into four runs of kMaxBins values: left real, left imaginary, right real,
// right imaginary. The result says whether sound is playing, judged by how long ago the values
// last changed. Time decides rather than a difference since the last call, because several readers
// share this memory: a second one asking 10 ms later sees the same values and must not take them
// for silence.
bool Controller::readSpectra(std::vector<double>& bins, int32_t& count)
{
    // Filled with zeros first, because the whole buffer is compared below and places the library
    // leaves alone must not differ between calls.
    bins.assign(4 * kMaxBins, 0.0);
    double* leftRe = bins.data();
    count = BTEDriverLib_GetFftValues(leftRe, leftRe + kMaxBins, leftRe + 2 * kMaxBins, leftRe + 3 * kMaxBins);
    const long long now = nowMs();
    if (bins != lastSpectra_) {
        lastSpectra_ = bins;
        lastChangeMs_ = now;
    }
    // An unchanged spectrum stays fresh up to and including 250 ms after its last change; at 251
    // ms it counts as silence. No bins at all counts as silence too.
    return count > 0 && now - lastChangeMs_ <= kSilentAfterMs;
}

// Silence is passed on as minus infinity, which levelValue turns into null.
json Controller::levels()
{
    std::vector<double> bins;
    int32_t count = 0;
    const bool fresh = readSpectra(bins, count);
    const double* re = bins.data();
    const double left = fresh ? levelDbfs(re, re + kMaxBins, count) : -HUGE_VAL;
    const double right = fresh ? levelDbfs(re + 2 * kMaxBins, re + 3 * kMaxBins, count) : -HUGE_VAL;
    return {{"ok", true}, {"levels", {{"left", levelValue(left)}, {"right", levelValue(right)}}}};
}

// The entry for callers outside execute, hence the lock. It does not test suspended_, as it uses
// the library's spectra and the remembered copy but not the handle, and its answer has no "ok"
// field.
json Controller::spectrum()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return spectrumPicture();
}

json Controller::spectrumPicture()
{
    std::vector<double> bins;
    int32_t count = 0;
    const bool fresh = readSpectra(bins, count);
    const double* re = bins.data();
    json left = json::array();
    json right = json::array();
    // The arrays have count entries in silence as well, so a reader can draw them the same way;
    // with a count of 0 they are empty.
    for (int32_t k = 0; k < count; ++k) {
        // Silence shows as the floor, not as the last sound frozen.
        left.push_back(fresh ? shown(spectrumBinDb(re[k], re[kMaxBins + k], count), 1)
                             : kSpectrumFloorDb);
        right.push_back(fresh ? shown(spectrumBinDb(re[2 * kMaxBins + k], re[3 * kMaxBins + k], count), 1)
                              : kSpectrumFloorDb);
    }
    const double leftLevel = fresh ? levelDbfs(re, re + kMaxBins, count) : -HUGE_VAL;
    const double rightLevel = fresh ? levelDbfs(re + 2 * kMaxBins, re + 3 * kMaxBins, count) : -HUGE_VAL;
    return {{"binHz", kSpectrumBinHz},
            {"bins", count},
            {"left", left},
            {"right", right},
            {"levels", {{"left", levelValue(leftLevel)}, {"right", levelValue(rightLevel)}}}};
}

// Looks the text up among the offered presets first and takes it as a file only if none matches,
// so a preset's name wins over a file of the same spelling. On failure presetPath_ keeps its
// value, and status goes on naming the earlier preset.
json Controller::loadPreset(const std::string& nameOrFile, Caller caller)
{
    std::string path;
    for (const PresetEntry& entry : presets()) {
        if (entry.name == nameOrFile) {
            path = entry.path;
        }
    }
    if (path.empty()) {
        // This return keeps the page to the list: without it, text from the page would be tried as
        // a path below.
        if (caller == Caller::page) {
            return failure("no preset is called '" + nameOrFile + "'");
        }
        if (!isReadableFile(nameOrFile)) {
            return failure("no preset is called '" + nameOrFile + "' and no such file can be read");
        }
        std::error_code error;
        // A relative name is resolved against the working directory of this process. The absolute
        // form is stored so that status names the file unambiguously.
        path = std::filesystem::absolute(nameOrFile, error).string();
    }
    // The same load as BTEDriverLib_BTELoadPreset, watched, so that the
    // answer can say what in the file will not happen as written.
    const SettingsLoad load = loadSettingsFile(path, SettingsFileKind::Preset);
    if (load.result != 0) {
        return failure("cannot read the preset " + path);
    }
    presetPath_ = path;
    json answer = status();
    answer["warnings"] = findingsOf(path, load);
    return answer;
}

// Works like loadPreset, but takes a file only, since profiles are left out of the preset list.
// The path is recorded after the load has succeeded.
json Controller::loadProfile(const std::string& file)
{
    if (!isReadableFile(file)) {
        return failure("cannot read the widener profile " + file);
    }
    std::error_code error;
    const std::string path = std::filesystem::absolute(file, error).string();
    const SettingsLoad load = loadSettingsFile(path, SettingsFileKind::WidenerProfile);
    if (load.result != 0) {
        return failure("cannot read the widener profile " + path);
    }
    profilePath_ = path;
    json answer = status();
    answer["warnings"] = findingsOf(path, load);
    return answer;
}

// Moves one knob of the user EQ after checking the band and the position, so the library gets only
// values within its tables. What was accepted but will not sound as asked goes into "warnings",
// while "ok" stays true.
json Controller::moveKnob(const std::string& knob, const std::string& bandText, const std::string& positionText)
{
    int band = 0;
    int position = 0;
    if (!parseInt(bandText, band) || (band != 0 && band != 1)) {
        return failure("the user EQ has bands 0 and 1");
    }
    json warnings = json::array();
    if (knob == "fc") {
        if (!parseInt(positionText, position) || position < 0 || position >= kFcKnobPositions) {
            return failure("fc positions are 0 to " + std::to_string(kFcKnobPositions - 1));
        }
        // A negative position means that the band's q does not stand on a knob step. The request
        // is refused before the fc knob is touched, so nothing has changed when the message asks
        // for the q knob first.
        if (BTEDriverLib_GetQKnob(band) < 0) {
            return failure("band " + std::to_string(band) + " has no q position (a preset set it); move its q knob first");
        }
        // Read before the move, because the warning below tells which frequency the band stays at.
        const int32_t hzBefore = sharedLoad(thisBTE.userEq[band].fc);
        BTEDriverLib_FcKnobMoved(band, position);
        // The band takes its own half of the table only; the knob still
        // records the position.
        const bool usable = band == 0 ? position <= 29 : position >= 30;
        // "knob fc 0 35" lands here: the position is within the table, so it is not refused, but
        // it belongs to band 1 and gives a warning.
        if (!usable) {
            warnings.push_back("band " + std::to_string(band) + " takes " +
                               (band == 0 ? "positions 0 to 29 (28 to 800 Hz)" : "positions 30 to 57 (900 to 20000 Hz)") +
                               "; it stays at " + std::to_string(hzBefore) + " Hz");
        }
    } else if (knob == "q") {
        if (!parseInt(positionText, position) || position < 0 || position >= kQKnobPositions) {
            return failure("q positions are 0 to " + std::to_string(kQKnobPositions - 1));
        }
        BTEDriverLib_QKnobMoved(band, position);
    } else if (knob == "g") {
        if (!parseInt(positionText, position) || position < 0 || position >= kGKnobPositions) {
            return failure("g positions are 0 to " + std::to_string(kGKnobPositions - 1) + " (" +
                           std::to_string(kGKnobUnityPosition) + " is 0 dB)");
        }
        BTEDriverLib_GKnobMoved(band, position);
    } else {
        return failure("usage: knob fc|q|g BAND POSITION");
    }
    json answer = status();
    answer["warnings"] = warnings;
    return answer;
}

// Handles three forms: "limiter" with a choice for both limiters, a limiter's name with on or off,
// and a limiter's name with a setting and its value. For the last form the value is checked
// against the range, set, and read back before success is reported.
json Controller::setLimiter(const std::vector<std::string>& words)
{
    const std::string& which = words[0];
    bool on = false;
    if (which == "limiter") {
        const bool known = words.size() == 2 &&
                           (words[1] == "y" || words[1] == "w1" || words[1] == "both" || words[1] == "off");
        if (!known) {
            return failure("usage: limiter y|w1|both|off");
        }
        // Both switches are set each time, so choosing one limiter also turns the other off:
        // "limiter y" enables the first and disables the second.
        BTEDriverLib_YLimSetEnabled(words[1] == "y" || words[1] == "both");
        BTEDriverLib_W1FastLimSetEnabled(words[1] == "w1" || words[1] == "both");
        return status();
    }
    const bool isY = which == "ylim";
    const std::string usage = isY ? "usage: ylim on|off, ylim soft-clip on|off, ylim input-gain|threshold|ceiling DB, "
                                    "ylim release MS"
                                  : "usage: w1 on|off, w1 input-gain|threshold|ceiling DB, w1 release MS";
    if (words.size() == 2 && parseSwitch(words[1], on)) {
        if (isY) {
            BTEDriverLib_YLimSetEnabled(on);
        } else {
            BTEDriverLib_W1FastLimSetEnabled(on);
        }
        return status();
    }
    // Two words that were no switch, such as "ylim threshold", end here; past this point words[2]
    // exists.
    if (words.size() != 3) {
        return failure(usage);
    }
    const std::string& setting = words[1];
    if (isY && setting == "soft-clip") {
        if (!parseSwitch(words[2], on)) {
            return failure(usage);
        }
        BTEDriverLib_YLimEnableSoftClip(on);
        return status();
    }
    double value = 0.0;
    if (!parseNumber(words[2], value)) {
        return failure(usage);
    }
    // The setters drop a value outside their range without a word, so the
    // answer compares the setting with what was asked for. The ranges are
    // the setters' own, in the units this command speaks.
    struct Setting {
        const char* name;
        const char* range;
        double low, high;
    };
    // input-gain has no lower bound in this table, so a negative value goes on to the setter and
    // the comparison at the end decides whether it was taken.
    const Setting settings[] = {{"input-gain", "0 to 10 dB", -HUGE_VAL, 10.0},
                                {"threshold", "-10 to 0 dB", -10.0, 0.0},
                                {"ceiling", "-30 to 0 dB", -30.0, 0.0},
                                {"release", "1 to 300 ms", 1.0, 300.0}};
    const Setting* chosen = nullptr;
    for (const Setting& s : settings) {
        if (setting == s.name) {
            chosen = &s;
        }
    }
    if (chosen == nullptr) {
        return failure(usage);
    }
    if (value < chosen->low || value > chosen->high) {
        return failure(which + " " + setting + " takes " + chosen->range);
    }
    const YLimiterParams& y = thisBTE.ylimiter;
    const W1LimiterParams& w = thisBTE.w1limiter;
    float wanted = 0.0f;
    float now = 0.0f;
    // The release time is in milliseconds for both limiters and is compared as given, without the
    // decibel conversion the other settings need.
    if (setting == "release") {
        wanted = static_cast<float>(value);
        if (isY) {
            BTEDriverLib_YLimSetReleaseTime(wanted);
        } else {
            BTE_W1Limiter_SetReleaseTime(wanted);
        }
        now = isY ? sharedLoad(y.releaseTime) : sharedLoad(w.releaseTime);
    } else if (isY) {
        // The ylim setters take a linear factor, so the conversion happens before the call: a
        // threshold of -6 dB is passed on as about 0.5012.
        wanted = fromDb(value);
        if (setting == "input-gain") {
            BTEDriverLib_YLimSetInputGain(wanted);
            now = sharedLoad(y.inputGain);
        } else if (setting == "threshold") {
            BTEDriverLib_YLimSetThreshold(wanted);
            now = sharedLoad(y.threshold);
        } else {
            BTEDriverLib_YLimSetCeiling(wanted);
            now = sharedLoad(y.ceiling);
        }
    } else {
        const float dB = static_cast<float>(value);
        // The w1 setters take decibels but the stored value is linear. The expected value is
        // therefore computed here, from the same narrowed float that the setter receives.
        wanted = fromDb(dB);
        if (setting == "input-gain") {
            BTE_W1Limiter_SetInputGain_dB(dB);
            now = sharedLoad(w.inputGain);
        } else if (setting == "threshold") {
            BTE_W1Limiter_SetThreshold_dB(dB);
            now = sharedLoad(w.threshold);
        } else {
            BTE_W1Limiter_SetCeiling_dB(dB);
            now = sharedLoad(w.ceiling);
        }
    }
    // The dB variants convert with the float argument, so compare loosely.
    if (std::fabs(now - wanted) > 1e-6f * std::fmax(1.0f, std::fabs(wanted))) {
        return failure(which + " " + setting + " " + words[2] + " was not taken; the engine takes " + chosen->range);
    }
    return status();
}

// Moves playback to another device and answers with the status. Unlike --output of bte run, which
// accepts part of a name, this needs a full name exactly as status lists it.
json Controller::setOutput(const std::string& name)
{
    const std::vector<std::string> devices = outputDeviceNames(&handle_);
    if (std::find(devices.begin(), devices.end(), name) == devices.end()) {
        return failure("no output device is called '" + name + "'; status lists them");
    }
    const std::u16string wide = widen(name);
    // Compares what the two lookups find rather than the texts, so a name that the lookup resolves
    // to the virtual device is refused as well. Playing there would feed the processed sound back
    // into its own input.
    if (findOutputDeviceByName(wide) == findOutputDeviceByName(kVirtualDeviceName)) {
        return failure("the virtual device cannot play its own sound; name a real device");
    }
    const int32_t result = BTEDriverLib_SetOutputDevice(&handle_, wide.c_str());
    // ResultUnchanged is no error: the request is answered with the status just like a completed
    // move.
    if (result != ResultOk && result != ResultUnchanged) {
        return failure("the output could not move to '" + name + "' (BTEDriverLib_SetOutputDevice returned " +
                       std::to_string(result) + "); nothing plays until another output is chosen");
    }
    return status();
}
