#pragma once

// Live control of a running engine: one request is the words of a `bte ctl`
// command ("knob", "g", "0", "30"); its answer is one JSON object, with
// "ok": true and what the request asked for, or "ok": false and an "error"
// message. Every change goes through the library's exports, so the engine's
// own fades and crossfades apply.
//
// Threads: the control socket and the page server call from threads of their
// own. One lock serialises the requests: the routing calls on a handle must
// come from one thread at a time, and the status a request answers with is
// then the settings its own change left. The audio thread never takes it. The host's main
// thread keeps off the handle while a Controller lives.

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct EngineHandle;

// Who asks. The page is outside input from a browser: it names presets only
// from the offered list and loads no file by path.
enum class Caller { script, page };

struct PresetEntry {
    std::string name;  // the file name without ".txt"
    std::string path;
};

class Controller {
public:
    // handle is Running; presetFolders are searched in order (the tool's
    // presetFolders()); loadedPreset is the file the host loaded at start.
    Controller(EngineHandle& handle, std::vector<std::string> presetFolders, std::string loadedPreset);

    // While suspended, every request is answered with a wait and nothing is
    // touched; suspend returns once the request running, if any, is done.
    // resume also records the preset the host loaded anew. Host thread.
    void suspend();
    void resume(const std::string& loadedPreset);

    // One request, one answer. Allocates; takes the lock.
    nlohmann::json execute(const std::vector<std::string>& words, Caller caller);

    // The presets on offer, by name; a name in an earlier folder hides the
    // same name in a later one (the listener's own preset replaces the
    // shipped one), so that each name means one file.
    std::vector<PresetEntry> presets() const;

    // The live picture for the page: both channels' bins in dB and the levels.
    nlohmann::json spectrum();

private:
    nlohmann::json status();
    nlohmann::json levels();
    nlohmann::json spectrumPicture();
    nlohmann::json loadPreset(const std::string& nameOrFile, Caller caller);
    nlohmann::json loadProfile(const std::string& file);
    nlohmann::json moveKnob(const std::string& knob, const std::string& band, const std::string& position);
    nlohmann::json setLimiter(const std::vector<std::string>& words);
    nlohmann::json setOutput(const std::string& name);

    // Reads the latest spectra; true when they changed within the last few
    // blocks (silence is neither processed nor captured, so a spectrum that
    // stays the same means that only silence has played since).
    bool readSpectra(std::vector<double>& bins, int32_t& count);

    EngineHandle& handle_;
    std::vector<std::string> presetFolders_;
    std::string presetPath_;   // empty after flatten
    std::string profilePath_;  // empty until a profile is loaded
    bool suspended_ = false;
    std::mutex mutex_;
    std::vector<double> lastSpectra_;
    long long lastChangeMs_ = 0;
};

// The answer to a request that could not be done.
nlohmann::json failure(const std::string& message);
