/*
 * Turns a bare preset name into a path by trying it in a short list of folders. The list is built
 * afresh on each lookup from the environment and the running program's location, and no state is
 * kept between calls. A folder that cannot be worked out comes back as an empty string and is left
 * out, so the list may be empty and the lookup then finds nothing.
 */
#include "tools/preset_folders.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

bool isAbsolute(const std::string& path)
{
#if defined(_WIN32)
    return path.size() > 2 && (path[1] == ':' || (path[0] == '\\' && path[1] == '\\'));
#else
    return !path.empty() && path[0] == '/';
#endif
}

// The folder holding the running tool, found from the system rather than
// argv[0], which the caller chooses.
std::string toolFolder()
{
#if defined(_WIN32)
    char path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A length of MAX_PATH means the path was cut short, so it is dropped rather than used.
    std::string tool = length > 0 && length < MAX_PATH ? std::string(path, length) : std::string();
    const size_t slash = tool.find_last_of("\\/");
#else
    char path[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string tool = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
    const size_t slash = tool.rfind('/');
#endif
    // "/usr/bin/bte" gives "/usr/bin"; an unknown path has no slash and gives an empty string.
    return slash == std::string::npos ? std::string() : tool.substr(0, slash);
}

std::string userDataFolder()
{
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // An empty value fails isAbsolute too, and falls through to HOME.
    if (dataHome != nullptr && isAbsolute(dataHome)) {
        return dataHome;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && isAbsolute(home)) {
        return std::string(home) + "/.local/share";
    }
    return std::string();
}

bool isRegularFile(const std::string& path)
{
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts, while a folder of that name
    // does not.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::vector<std::string> presetFolders()
{
    std::vector<std::string> folders;
    const std::string user = userDataFolder();
    if (!user.empty()) {
        folders.push_back(user + "/bte/presets");
    }
    const std::string tool = toolFolder();
    if (!tool.empty()) {
        // The macro must be a string literal, since it is joined to "/" at compile time.
        folders.push_back(tool + "/" BTE_PRESETS_FROM_TOOL);
    }
    return folders;
}

std::string findPreset(const std::string& fileName)
{
    // Both separators are refused on every platform: "music.txt" passes, "../music.txt" and
    // "a\b.txt" do not.
    if (fileName.empty() || fileName[0] == '.' || fileName.find_first_of("/\\") != std::string::npos) {
        return std::string();
    }
    for (const std::string& folder : presetFolders()) {
        const std::string path = folder + "/" + fileName;
        if (isRegularFile(path)) {
            return path;
        }
    }
    return std::string();
}
