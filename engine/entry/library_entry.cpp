// The library's load and unload entry. It does no work and always reports
// success: nothing is set up before BTEDriverLib_Create, and nothing is torn
// down except by BTEDriverLib_RestoreDrivers and BTEDriverLib_Destroy.
#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
#endif
