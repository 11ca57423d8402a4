#pragma once

// The control page's files, built into the tool so that the page needs
// nothing from anywhere else (no network, no install folder). Generated at
// build time from tools/control/page/.

#include <cstddef>

struct PageAsset {
    const char* path;         // as the browser asks for it: "/", "/page.js"
    const char* contentType;
    const char* body;
};

extern const PageAsset kPageAssets[];
extern const size_t kPageAssetCount;
