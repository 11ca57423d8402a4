#pragma once

// What the tests of the command-line tool share: a file name of the running
// test's own (tests of this folder run side by side) and a way to run the
// built tool.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/wav.h"

// A path in a folder of this test process's own (removed at the end), with
// the running test's name in it.
std::string temp(const std::string& name);

// Runs the tool with these arguments, its log lines (standard output) going
// to temp("stdout.txt") and its messages to temp("stderr.txt"); the exit
// status. The messages also go to errors when given. environment, when
// given, is put before the command ("NAME=value ").
int runTool(const std::string& arguments, std::string* errors = nullptr, const std::string& environment = "");

// The whole of a text file; empty when it cannot be read.
std::string readText(const std::string& path);

// A 16-bit stereo 44.1 kHz WAV of these samples, written with the tool's own writer.
void writeWav(const std::string& path, const std::vector<int16_t>& samples);
// The samples of a WAV read with the tool's own reader; its format too, when asked.
std::vector<int16_t> readWav(const std::string& path, WavFormat* format = nullptr);
