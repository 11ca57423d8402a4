#include "tools/process_batch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <sys/stat.h>

#include "tools/commands.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#define isatty _isatty
#else
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// A worker tells how far it is every few seconds of sound, not every buffer.
constexpr uint64_t kProgressStepFrames = 5 * 44100;

// The output name of an input: its file name, its last extension replaced.
std::string outputNameOf(const std::string& input, const std::string& extension)
{
    const size_t slash = input.find_last_of("/\\");
    std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        name.erase(dot);
    }
    return name + extension;
}

struct Job {
    std::string input;
    std::string output;
    uint64_t done = 0;
    uint64_t expected = 0;
    bool running = false;
    bool finished = false;
    bool ok = false;
    std::string failure;
#if defined(_WIN32)
    HANDLE process = nullptr;
    HANDLE fromWorker = nullptr;  // the read end of the worker's standard error
    std::string messages;         // what the worker said there
#else
    pid_t pid = -1;
    int fromWorker = -1;   // the read end of the worker's report pipe
    std::string received;  // report bytes not yet a whole line
#endif
};

#if !defined(_WIN32)

void writeLine(int fd, const std::string& line)
{
    std::string text = line;
    for (char& c : text) {
        c = c == '\n' ? ' ' : c;
    }
    text += '\n';
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return;  // the scheduler is gone; the worker's work stands on its own
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
}

// The worker: one file, whole, in this process, then _exit. It reports on
// the pipe "P done expected" lines and, on failure, one "E why" line.
[[noreturn]] void runWorker(const ProcessSettings& settings, const Job& job, int toScheduler)
{
    // Library log lines of workers running side by side stay whole lines.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    uint64_t lastSent = 0;
    ProcessReporter reporter;
    reporter.onProgress = [&](uint64_t done, uint64_t expected) {
        if (done - lastSent >= kProgressStepFrames) {
            lastSent = done;
            writeLine(toScheduler, "P " + std::to_string(done) + " " + std::to_string(expected));
        }
    };
    std::string failure;
    const int status = processFile(settings, job.input, job.output, reporter, failure);
    if (status != 0) {
        writeLine(toScheduler, "E " + failure);
    }
    std::fflush(stdout);
    ::_exit(status);
}

void readReports(Job& job)
{
    char piece[512];
    const ssize_t got = ::read(job.fromWorker, piece, sizeof piece);
    if (got < 0 && errno == EINTR) {
        return;
    }
    if (got > 0) {
        job.received.append(piece, static_cast<size_t>(got));
        for (size_t end; (end = job.received.find('\n')) != std::string::npos;) {
            const std::string line = job.received.substr(0, end);
            job.received.erase(0, end + 1);
            unsigned long long done = 0, expected = 0;
            if (line.rfind("P ", 0) == 0 && std::sscanf(line.c_str() + 2, "%llu %llu", &done, &expected) == 2) {
                job.done = done;
                job.expected = expected;
            } else if (line.rfind("E ", 0) == 0) {
                job.failure = line.substr(2);
            }
        }
        return;
    }
    // The worker closed its end: it has ended (or is about to).
    ::close(job.fromWorker);
    job.fromWorker = -1;
    int status = 0;
    while (::waitpid(job.pid, &status, 0) < 0 && errno == EINTR) {
    }
    job.running = false;
    job.finished = true;
    job.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!job.ok && job.failure.empty()) {
        job.failure = WIFSIGNALED(status) ? std::string("the worker ended by signal ") + strsignal(WTERMSIG(status))
                                          : "the worker failed with status " + std::to_string(WEXITSTATUS(status));
    }
}

// Starts the worker of one job; false (with the job's failure) when it cannot.
bool startWorker(const ProcessSettings& settings, Job& job, std::vector<Job>& jobs)
{
    int ends[2];
    if (::pipe(ends) != 0) {
        job.failure = std::string("cannot start a worker: ") + std::strerror(errno);
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        for (const Job& other : jobs) {
            if (other.fromWorker >= 0) {
                ::close(other.fromWorker);
            }
        }
        runWorker(settings, job, ends[1]);
    }
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        job.failure = std::string("cannot start a worker: ") + std::strerror(errno);
        return false;
    }
    job.pid = pid;
    job.fromWorker = ends[0];
    return true;
}

void stopWorker(const Job& job)
{
    ::kill(job.pid, SIGTERM);
}

// Waits up to a quarter of a second for reports and ends; reads them.
void watchWorkers(std::vector<Job>& jobs)
{
    std::vector<pollfd> watched;
    std::vector<Job*> watchedJobs;
    for (Job& job : jobs) {
        if (job.running) {
            watched.push_back({job.fromWorker, POLLIN, 0});
            watchedJobs.push_back(&job);
        }
    }
    if (::poll(watched.data(), watched.size(), 250) > 0) {
        for (size_t i = 0; i < watched.size(); ++i) {
            if ((watched[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                readReports(*watchedJobs[i]);
            }
        }
    }
}

#else

// On Windows a worker is this program started again on one file: the engine
// is one per process here too. Its standard error comes back through a pipe,
// for the reason of a failure; its log lines go where ours go.
std::string quoted(const std::string& argument)
{
    // The rules the C runtime parses a command line by: backslashes are
    // literal except before a quote, where they are doubled.
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

bool startWorker(const ProcessSettings& settings, Job& job, std::vector<Job>&)
{
    char program[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
    if (length == 0 || length >= sizeof program) {
        job.failure = "cannot start a worker: this program's own path is not known";
        return false;
    }
    std::string command = quoted(program) + " process";
    if (!settings.preset.empty()) {
        command += " --preset " + quoted(settings.preset);
    }
    if (!settings.widenerProfile.empty()) {
        command += " --widener-profile " + quoted(settings.widenerProfile);
    }
    if (settings.kidSafe) {
        command += " --kid-safe";
    }
    command += settings.engineOn ? " --engine on" : " --engine off";
    command += " --rate " + (settings.outputRate == kRateOfInput ? std::string("input") : std::to_string(settings.outputRate));
    command += " " + quoted(job.input) + " " + quoted(job.output);

    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherited, 0)) {
        job.failure = "cannot start a worker: no pipe (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION started{};
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    const BOOL ok = CreateProcessA(program, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started);
    CloseHandle(writeEnd);
    if (!ok) {
        CloseHandle(readEnd);
        job.failure = "cannot start a worker (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    CloseHandle(started.hThread);
    job.process = started.hProcess;
    job.fromWorker = readEnd;
    return true;
}

void stopWorker(const Job&)
{
    // Ctrl-C reaches every process of the console, the workers with us.
}

void drain(Job& job)
{
    DWORD available = 0;
    while (PeekNamedPipe(job.fromWorker, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        char piece[512];
        DWORD got = 0;
        if (!ReadFile(job.fromWorker, piece, available < sizeof piece ? available : sizeof piece, &got, nullptr) ||
            got == 0) {
            return;
        }
        job.messages.append(piece, got);
    }
}

void watchWorkers(std::vector<Job>& jobs)
{
    std::vector<HANDLE> handles;
    for (Job& job : jobs) {
        if (job.running) {
            drain(job);  // a worker blocked on a full pipe would never end
            handles.push_back(job.process);
        }
    }
    WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 250);
    for (Job& job : jobs) {
        if (!job.running || WaitForSingleObject(job.process, 0) != WAIT_OBJECT_0) {
            continue;
        }
        drain(job);
        DWORD status = 1;
        GetExitCodeProcess(job.process, &status);
        CloseHandle(job.process);
        CloseHandle(job.fromWorker);
        job.running = false;
        job.finished = true;
        job.ok = status == 0;
        if (!job.ok) {
            // The worker's own last message, less its prefix, is the reason.
            const std::string prefix = "bte: process: ";
            const size_t at = job.messages.rfind(prefix);
            if (at != std::string::npos) {
                const size_t end = job.messages.find_first_of("\r\n", at);
                job.failure = job.messages.substr(at + prefix.size(), end == std::string::npos ? end : end - at - prefix.size());
            } else {
                job.failure = "the worker failed with status " + std::to_string(status);
            }
        }
    }
}

#endif

}  // namespace

int runBatch(const ProcessSettings& settings, const std::vector<std::string>& inputs,
             const std::string& outputFolder, int workers, const std::string& extension)
{
    struct stat folder {};
    if (::stat(outputFolder.c_str(), &folder) != 0 || (folder.st_mode & S_IFMT) != S_IFDIR) {
        complain("process: --out-dir " + outputFolder + " is not a folder");
        return 1;
    }
    std::vector<Job> jobs;
    std::map<std::string, std::string> inputOfOutput;
    for (const std::string& input : inputs) {
        if (input == "-") {
            complain("process: a batch reads files, not standard input");
            return 1;
        }
        Job job;
        job.input = input;
        job.output = outputFolder + "/" + outputNameOf(input, extension);
        // Two inputs of one name would overwrite each other's output.
        const auto [at, isNew] = inputOfOutput.emplace(job.output, input);
        if (!isNew) {
            complain("process: " + at->second + " and " + input + " would both be written to " + job.output);
            return 1;
        }
        jobs.push_back(std::move(job));
    }
#if defined(_WIN32)
    // One wait covers at most MAXIMUM_WAIT_OBJECTS processes.
    workers = workers < MAXIMUM_WAIT_OBJECTS ? workers : MAXIMUM_WAIT_OBJECTS;
#endif

    const bool showBar = isatty(2) != 0;
    size_t next = 0;
    bool forwarded = false;
    int lastPercent = -1;
    auto count = [&jobs](bool Job::*flag) {
        size_t n = 0;
        for (const Job& job : jobs) {
            n += (job.*flag) ? 1 : 0;
        }
        return n;
    };
    while (count(&Job::finished) < jobs.size()) {
        while (count(&Job::running) < static_cast<size_t>(workers) && next < jobs.size() && !interruptionSeen()) {
            Job& job = jobs[next++];
            job.running = startWorker(settings, job, jobs);
            job.finished = !job.running;
        }
        if (interruptionSeen() && !forwarded) {
            // A signal from the terminal reached the workers too; one sent to
            // us alone is passed on, so that each removes its own output.
            forwarded = true;
            for (const Job& job : jobs) {
                if (job.running) {
                    stopWorker(job);
                }
            }
            for (; next < jobs.size(); ++next) {
                jobs[next].finished = true;
                jobs[next].failure = "not started: interrupted";
            }
        }
        if (count(&Job::running) > 0) {
            watchWorkers(jobs);
        }
        if (showBar) {
            double whole = 0.0;
            for (const Job& job : jobs) {
                whole += job.finished ? 1.0
                         : job.expected > 0 ? static_cast<double>(job.done < job.expected ? job.done : job.expected) /
                                                  static_cast<double>(job.expected)
                                            : 0.0;
            }
            const int percent = static_cast<int>(100.0 * whole / static_cast<double>(jobs.size()));
            const size_t finished = count(&Job::finished);
            if (percent != lastPercent || finished == jobs.size()) {
                lastPercent = percent;
                drawProgressBar(percent, "  " + std::to_string(finished) + "/" + std::to_string(jobs.size()) + " files");
            }
        }
    }
    if (showBar) {
        std::fputc('\n', stderr);
    }

    std::vector<const Job*> failed;
    for (const Job& job : jobs) {
        if (!job.ok) {
            failed.push_back(&job);
        }
    }
    if (failed.empty()) {
        return 0;
    }
    std::string summary = "process: " + std::to_string(failed.size()) + " of " + std::to_string(jobs.size()) +
                          (jobs.size() == 1 ? " file" : " files") + " failed; nothing was written for them:";
    for (const Job* job : failed) {
        summary += "\n  " + job->input + ": " + job->failure;
    }
    complain(summary);
    return 1;
}
