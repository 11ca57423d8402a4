#include "tools/process_batch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <sys/stat.h>

#include "tools/commands.h"

#if !defined(_WIN32)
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

#if !defined(_WIN32)

struct Job {
    std::string input;
    std::string output;
    pid_t pid = -1;
    int fromWorker = -1;  // the read end of the worker's report pipe
    std::string received;  // report bytes not yet a whole line
    uint64_t done = 0;
    uint64_t expected = 0;
    bool finished = false;
    bool ok = false;
    std::string failure;
};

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
    job.finished = true;
    job.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!job.ok && job.failure.empty()) {
        job.failure = WIFSIGNALED(status) ? std::string("the worker ended by signal ") + strsignal(WTERMSIG(status))
                                          : "the worker failed with status " + std::to_string(WEXITSTATUS(status));
    }
}

#endif

}  // namespace

int runBatch(const ProcessSettings& settings, const std::vector<std::string>& inputs,
             const std::string& outputFolder, int workers, const std::string& extension)
{
#if defined(_WIN32)
    (void)settings;
    (void)inputs;
    (void)outputFolder;
    (void)workers;
    (void)extension;
    complain("process: a batch needs worker processes, which this build cannot start; process one file at a time");
    return 1;
#else
    struct stat folder {};
    if (::stat(outputFolder.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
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

    const bool showBar = isatty(2) != 0;
    size_t next = 0;
    size_t running = 0;
    bool forwarded = false;
    int lastPercent = -1;
    size_t finished = 0;
    while (finished < jobs.size()) {
        while (running < static_cast<size_t>(workers) && next < jobs.size() && !interruptionSeen()) {
            Job& job = jobs[next++];
            int ends[2];
            if (::pipe(ends) != 0) {
                job.finished = true;
                job.failure = std::string("cannot start a worker: ") + std::strerror(errno);
                ++finished;
                continue;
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
                job.finished = true;
                job.failure = std::string("cannot start a worker: ") + std::strerror(errno);
                ++finished;
                continue;
            }
            job.pid = pid;
            job.fromWorker = ends[0];
            ++running;
        }
        if (interruptionSeen() && !forwarded) {
            // A signal from the terminal reached the workers too; one sent to
            // us alone is passed on, so that each removes its own output.
            forwarded = true;
            for (const Job& job : jobs) {
                if (job.fromWorker >= 0) {
                    ::kill(job.pid, SIGTERM);
                }
            }
            for (size_t i = next; i < jobs.size(); ++i) {
                jobs[i].finished = true;
                jobs[i].failure = "not started: interrupted";
                ++finished;
            }
            next = jobs.size();
        }
        std::vector<pollfd> watched;
        std::vector<Job*> watchedJobs;
        for (Job& job : jobs) {
            if (job.fromWorker >= 0) {
                watched.push_back({job.fromWorker, POLLIN, 0});
                watchedJobs.push_back(&job);
            }
        }
        if (watched.empty()) {
            continue;
        }
        if (::poll(watched.data(), watched.size(), 250) > 0) {
            for (size_t i = 0; i < watched.size(); ++i) {
                if ((watched[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    readReports(*watchedJobs[i]);
                    if (watchedJobs[i]->finished) {
                        --running;
                        ++finished;
                    }
                }
            }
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
#endif
}
