/*
 * A host as its author would write it against the installed library: plain
 * C99, only the installed header. It prints the version it was built with,
 * runs the whole host sequence with the preset given as its argument, and
 * checks that the engine hears the system's 1 kHz tone: the loudest bin of
 * the left spectrum must be bin 40 (25 Hz per bin). Exit 0 when all went well.
 */
#define _POSIX_C_SOURCE 199309L

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <BTEDriverLib.h>

static double leftRe[1024], leftIm[1024], rightRe[1024], rightIm[1024];

static int fail(const char* what, int value)
{
    fprintf(stderr, "host: %s (%d)\n", what, value);
    return 1;
}

int main(int argc, char** argv)
{
    char fromNumbers[64];
    struct timespec pause = {0, 20 * 1000 * 1000};
    EngineHandle* engine;
    int result, bins = 0, tries, k, loudest = 0;

    if (argc != 2) {
        return fail("usage: host PRESET", argc);
    }
    sprintf(fromNumbers, "%d.%d.%d", BTEDRIVERLIB_VERSION_MAJOR, BTEDRIVERLIB_VERSION_MINOR,
            BTEDRIVERLIB_VERSION_PATCH);
    if (strcmp(fromNumbers, BTEDRIVERLIB_VERSION_STRING) != 0) {
        return fail("the version numbers and string differ", 0);
    }
    printf("host built against BTEDriverLib %s\n", BTEDRIVERLIB_VERSION_STRING);

    engine = BTEDriverLib_Create();
    if (engine == NULL) {
        return fail("Create gave null", 0);
    }
    result = BTEDriverLib_ConfigureDrivers(engine, 1);
    if (result != ResultOk) {
        return fail("ConfigureDrivers", result);
    }
    result = BTEDriverLib_BTELoadPreset(argv[1]);
    if (result != 0) {
        return fail("LoadPreset", result);
    }
    BTEDriverLib_BTESetBTEEnabled(1);
    BTEDriverLib_SetFftEnabled(1);
    /* The simulated system plays in real time: a few 40 ms blocks. */
    for (tries = 0; tries < 250 && bins == 0; ++tries) {
        nanosleep(&pause, NULL);
        bins = BTEDriverLib_GetFftValues(leftRe, leftIm, rightRe, rightIm);
    }
    BTEDriverLib_RestoreDrivers(engine);
    BTEDriverLib_Destroy(engine);
    if (bins != 882) {
        return fail("spectrum bins", bins);
    }
    for (k = 1; k < bins; ++k) {
        if (hypot(leftRe[k], leftIm[k]) > hypot(leftRe[loudest], leftIm[loudest])) {
            loudest = k;
        }
    }
    if (loudest != 40) {
        return fail("loudest bin", loudest);
    }
    printf("host: played, loudest bin %d\n", loudest);
    return 0;
}
