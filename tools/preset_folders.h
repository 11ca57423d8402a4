#pragma once

// Where `bte` finds presets that are named rather than given as a path (the
// defaults of `bte run` and `bte demo`): first the listener's own folder,
// $XDG_DATA_HOME/bte/presets (~/.local/share/bte/presets when unset), so that
// a preset put there replaces the shipped one of that name; then the shipped
// presets at their installed place relative to the tool itself (in a build
// tree, the copy made beside the built tool). Never a path fixed at build time.

#include <string>
#include <vector>

// The folders, in search order, that exist or not; only absolute ones (a
// relative XDG_DATA_HOME is ignored, as the base-directory rules say).
std::vector<std::string> presetFolders();

// The first existing file of that name (a plain file name such as
// "music.txt") in presetFolders(); empty when none holds it, or when the name
// is not a plain file name (a folder part or a leading dot is refused, so a
// name from outside cannot reach past the folders).
std::string findPreset(const std::string& fileName);
