/*
 * Implements the device list and the engine state dump, together with helpers other commands use
 * for messages, preset lookup and text conversion. Device names are fetched through the library's
 * export until it leaves a marker untouched, then converted from UTF-16 to UTF-8. The dump reads
 * all its arguments first, initialises the engine once and loads the files in the order given.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BTEDriverLib.h"
#include "engine/startup.h"
#include "presets/dump.h"
#include "tools/commands.h"
#include "tools/data_output.h"
#include "tools/options.h"
#include "tools/preset_folders.h"

const char* const kDevicesHelp =
    "usage: bte devices\n"
    "\n"
    "Lists the output devices, index and name, as BTEDriverLib_GetDeviceNameAtIndex\n"
    "reports them (names of at most 31 characters).\n";

const char* const kDumpHelp =
    "usage: bte dump [--preset FILE | --profile FILE | FILE] ...\n"
    "\n"
    "Sets the engine up as at start-up, then loads each file in turn and prints the\n"
    "engine's state after each load. A bare FILE is read as a widener profile when\n"
    "it holds the profile's end line \"Fixed-point Stereo Widening Coefficients:\",\n"
    "else as a preset. With no file, prints the start-up state.\n";

void complain(const std::string& message)
{
    std::fprintf(stderr, "bte: %s\n", message.c_str());
}

// The returned path may name a file that does not exist: when the search finds nothing, the last
// preset folder, or the current one if there are none, is joined with the name. Callers have to
// test it by opening it, as runDemo does.
std::string shippedPreset(const std::string& fileName)
{
    std::string path = findPreset(fileName);
    if (path.empty()) {
        // Nowhere: the shipped place, which the caller's message then names.
        const std::vector<std::string> folders = presetFolders();
        path = (folders.empty() ? std::string(".") : folders.back()) + "/" + fileName;
    }
    return path;
}

// Converts zero-terminated UTF-16 to UTF-8, one code unit at a time. The text must have its
// terminator, since no length is passed.
std::string narrow(const char16_t* text)
{
    std::string out;
    for (; *text != 0; ++text) {
        const char16_t c = *text;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes hold up to 11 bits: 0x00E9 becomes C3 A9, with the top bits 3 in the first
            // byte and 0x29 in the second.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Surrogate halves are passed through as their own code units.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Decodes UTF-8 into UTF-16. The bytes E2 82 AC have length 3; the mask 0x0F leaves 2 from the
// first byte, and two shifts by six bits bring in 02 and 2C, which gives 0x20AC.
std::u16string widen(const std::string& text)
{
    // A byte that starts no valid sequence stands for itself.
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        uint32_t code = length == 1 ? c : c & (0x3F >> (length - 1));
        // The length is checked against the end of the text before the following bytes are read,
        // so a sequence cut off at the end counts as invalid.
        bool valid = i + length <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            code = c;
        }
        // Code points above 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
        // splits into D83D and DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 | (code >> 10));
            out += static_cast<char16_t>(0xDC00 | (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
        // After an invalid sequence just its first byte is consumed, so the bytes behind it are
        // decoded afresh: C3 41 gives U+00C3 and then the letter A.
        i += valid ? length : 1;
    }
    return out;
}

std::vector<std::string> outputDeviceNames(EngineHandle* handle)
{
    // The export writes nothing past the last device: a marker left in the
    // buffer ends the list.
    std::vector<std::string> names;
    for (int32_t index = 0; index < 1024; ++index) {
        BTEWideChar name[40];
        // The marker is set anew for each index, because the buffer is declared inside the loop
        // and starts with undefined contents. The limit of 1024 ends the loop even if the marker
        // were overwritten each time.
        name[0] = 0xFFFF;
        BTEDriverLib_GetDeviceNameAtIndex(handle, index, name);
        if (name[0] == 0xFFFF) {
            break;
        }
        // An empty name still gets an entry, which keeps list positions equal to device indexes.
        names.push_back(name[0] == 0 ? "(name cannot be read)" : narrow(name));
    }
    return names;
}

namespace {

// Looks for the line within the first 500 bytes, and a zero byte ends the search sooner. A file
// that cannot be opened gives false and is therefore loaded as a preset.
bool looksLikeProfile(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    char text[501] = {};
    const size_t n = std::fread(text, 1, 500, f);
    std::fclose(f);
    text[n] = 0;
    return std::strstr(text, "Fixed-point Stereo Widening Coefficients:") != nullptr;
}

}  // namespace

int runDevices(const Arguments& args)
{
    if (!args.empty()) {
        complain("devices: takes no arguments");
        return 1;
    }
    // Only the list on standard output, so that it can be piped; the
    // library's lines (the platform chosen, say) go to standard error.
    DataOutput list;
    EngineHandle* handle = BTEDriverLib_Create();
    if (handle == nullptr) {
        complain("devices: out of memory");
        return 1;
    }
    const std::vector<std::string> names = outputDeviceNames(handle);
    BTEDriverLib_Destroy(handle);
    // The list is put together after the handle is destroyed, from copied names, and handed over
    // in a single write.
    std::string text;
    for (size_t index = 0; index < names.size(); ++index) {
        text += std::to_string(index) + "\t" + names[index] + "\n";
    }
    if (!list.write(text)) {
        complain("devices: cannot write the list");
        return 1;
    }
    return 0;
}

// The arguments are read to the end before the engine is set up, so an error in a later option
// stops the command before any file is loaded. A file whose name starts with a dash has to follow
// --preset or --profile.
int runDump(const Arguments& args)
{
    struct Item {
        std::string path;
        bool profile;
    };
    std::vector<Item> items;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--preset" || a == "--profile") {
            if (i + 1 >= args.size()) {
                complain("dump: option " + a + " needs a file");
                return 1;
            }
            items.push_back({args[++i], a == "--profile"});
        } else if (!a.empty() && a[0] == '-') {
            complain("dump: unknown option " + a + "; see bte dump --help");
            return 1;
        } else {
            items.push_back({a, looksLikeProfile(a)});
        }
    }

    initEngineForStart();
    if (items.empty()) {
        dumpEngineState(thisBTE);
        return 0;
    }
    // The engine is not initialised again between files, so each load acts on the state left by
    // the ones before it, and their order can matter. The first failure ends the run.
    for (const Item& item : items) {
        // Standard output is buffered apart from standard error; flushing before and after the
        // load keeps the two in order when they go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "bte: loading %s %s\n", item.profile ? "widener profile" : "preset", item.path.c_str());
        const int32_t result = item.profile ? BTEDriverLib_BTELoadStereoWidenProfile(item.path.c_str())
                                            : BTEDriverLib_BTELoadPreset(item.path.c_str());
        std::fflush(stdout);
        if (result != 0) {
            complain("dump: cannot read " + item.path);
            return 1;
        }
    }
    return 0;
}
