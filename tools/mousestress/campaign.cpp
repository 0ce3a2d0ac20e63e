/*
 * Runs queued scenario runs, either one after another in this process or spread over forked worker
 * processes. Each worker is joined to the parent by one pipe each way. Requests and results cross
 * the pipes as frames: a four-byte size in host byte order, then fields that are each written as a
 * decimal length, a colon and the text. The parent hands a run to each idle worker and polls the
 * busy ones once a second. A broken pipe or a run past the time limit becomes a failed result, and
 * the parent reaps that worker, killing it where needed, and starts a new one while work remains.
 * Every result reaches the caller's callback in this process, and runs the callback queues join
 * the queue.
 */
#include "campaign.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <stdexcept>

namespace stress {

namespace {

// ---- what crosses a pipe: length-prefixed strings and numbers

void Put(std::string* out, const std::string& text) { *out += std::to_string(text.size()) + ":" + text; }

// Numbers travel as their decimal text, so 42 is written as "2:42".
void Put(std::string* out, uint64_t value) { Put(out, std::to_string(value)); }

// Reads fields back in the order Put wrote them. It holds a reference, so the string must outlive
// the reader; at_ is the offset of the next field's length.
class Reader {
  public:
    explicit Reader(const std::string& data) : data_(data) {}
    // Parses the decimal length up to the next colon, takes that many bytes after it and moves
    // past them. For "3:abc2:42" the first call gives "abc" and leaves at_ at 5. A missing colon
    // throws, and stoull throws on a length that is not a number.
    std::string Text() {
        size_t colon = data_.find(':', at_);
        if (colon == std::string::npos) throw std::runtime_error("bad frame");
        size_t length = std::stoull(data_.substr(at_, colon - at_));
        std::string text = data_.substr(colon + 1, length);
        at_ = colon + 1 + length;
        return text;
    }
    uint64_t Number() { return std::stoull(Text()); }

  private:
    const std::string& data_;
    size_t at_ = 0;
};

// The field order here must match DecodeSpec exactly, since fields carry no names.
std::string EncodeSpec(const RunSpec& runSpec) {
    std::string out;
    Put(&out, runSpec.family);
    Put(&out, runSpec.scenario);
    Put(&out, runSpec.schedule);
    Put(&out, runSpec.site);
    Put(&out, static_cast<uint64_t>(runSpec.nth));
    return out;
}

RunSpec DecodeSpec(const std::string& data) {
    Reader in(data);
    RunSpec runSpec;
    runSpec.family = in.Text();
    runSpec.scenario = in.Number();
    runSpec.schedule = in.Number();
    runSpec.site = in.Text();
    runSpec.nth = static_cast<int>(in.Number());
    return runSpec;
}

std::string EncodeResult(const RunResult& r) {
    std::string out;
    Put(&out, r.passed ? 1 : 0);
    Put(&out, r.failure);
    Put(&out, r.coverage);
    Put(&out, r.recovery);
    char cpu[32];
    // The CPU time crosses as text with nine decimals and is read back with stod.
    std::snprintf(cpu, sizeof(cpu), "%.9f", r.cpuSeconds);
    Put(&out, cpu);
    Put(&out, static_cast<uint64_t>(r.virtualTime));
    // The count of reached sites goes first, so the decoder knows how many site and count pairs
    // follow.
    Put(&out, r.reached.size());
    for (const auto& [site, n] : r.reached) {
        Put(&out, site);
        Put(&out, n);
    }
    // The steps only matter when the run failed.
    size_t notes = r.passed ? 0 : r.notes.size();
    Put(&out, notes);
    for (size_t i = 0; i < notes; ++i) Put(&out, r.notes[i]);
    return out;
}

RunResult DecodeResult(const std::string& data) {
    Reader in(data);
    RunResult r;
    r.passed = in.Number() != 0;
    r.failure = in.Text();
    r.coverage = in.Text();
    r.recovery = in.Text();
    r.cpuSeconds = std::stod(in.Text());
    r.virtualTime = static_cast<sim::Ticks>(in.Number());
    for (uint64_t n = in.Number(); n > 0; --n) {
        std::string site = in.Text();
        r.reached[site] = in.Number();
    }
    for (uint64_t n = in.Number(); n > 0; --n) r.notes.push_back(in.Text());
    return r;
}

// Loops because write may take fewer bytes than asked. An interrupted write is retried; any other
// error, or zero bytes written, gives false.
bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Gives false on end of file (read returning 0), which is how a worker that closed or died shows
// on its pipe.
bool ReadAll(int fd, size_t size, std::string* data) {
    data->resize(size);
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, &(*data)[done], size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The size is sent in host byte order, which both ends share because the worker is a fork of this
// process.
bool SendFrame(int fd, const std::string& payload) {
    uint32_t size = static_cast<uint32_t>(payload.size());
    return WriteAll(fd, std::string(reinterpret_cast<const char*>(&size), sizeof(size)) + payload);
}

bool ReceiveFrame(int fd, std::string* payload) {
    std::string header;
    if (!ReadAll(fd, sizeof(uint32_t), &header)) return false;
    uint32_t size = 0;
    memcpy(&size, header.data(), sizeof(size));
    return ReadAll(fd, size, payload);
}

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Worker {
    pid_t pid = -1;
    int toWorker = -1;
    int fromWorker = -1;
    bool busy = false;
    RunSpec job;
    double startedAt = 0;
};

// The worker's side: runs each runSpec it is sent and answers with the result,
// until the parent closes the pipe.
[[noreturn]] void WorkerLoop(int in, int out) {
    std::string frame;
    while (ReceiveFrame(in, &frame)) {
        RunResult result = RunScenario(DecodeSpec(frame));
        if (!SendFrame(out, EncodeResult(result))) break;
    }
    // _exit leaves without running exit handlers or flushing stdio, so buffers inherited from the
    // parent are not written a second time.
    _exit(0);
}

// `others`: the pipes of the workers already running, which the new one
// must not keep open (a worker ends when its own pipe closes).
Worker Spawn(const std::vector<Worker>& others) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) throw std::runtime_error("cannot make a pipe for a worker");
    // Flushing before fork keeps the child from inheriting unwritten output and printing it again.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("cannot start a worker process");
    if (pid == 0) {
        for (const Worker& other : others) {
            if (other.pid < 0) continue;
            // If the child kept these, closing a worker's pipe in the parent would not give that
            // worker end of file, because this child would still hold the write end open.
            close(other.toWorker);
            close(other.fromWorker);
        }
        close(down[1]);
        close(up[0]);
        WorkerLoop(down[0], up[1]);
    }
    close(down[0]);
    close(up[1]);
    Worker w;
    w.pid = pid;
    w.toWorker = down[1];
    w.fromWorker = up[0];
    return w;
}

// Ends a worker and says how it ended.
std::string Reap(Worker& w, bool kill) {
    // Without kill, closing toWorker gives the worker end of file, so WorkerLoop exits and waitpid
    // returns; a hung worker needs the SIGKILL.
    if (kill) ::kill(w.pid, SIGKILL);
    close(w.toWorker);
    close(w.fromWorker);
    int status = 0;
    waitpid(w.pid, &status, 0);
    w.pid = -1;
    if (WIFSIGNALED(status))
        return std::string("signal ") + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

void Campaign::Add(const RunSpec& runSpec) { pending_.push_back(runSpec); }

void Campaign::Run(const std::function<void(const RunSpec&, const RunResult&)>& done) {
    // Add pushes onto pending_ and this loop takes from its front, so runs the callback adds are
    // run as well.
    if (options_.workers <= 0) {
        // In this process, one after another.
        while (!pending_.empty()) {
            RunSpec runSpec = pending_.front();
            pending_.erase(pending_.begin());
            done(runSpec, RunScenario(runSpec));
        }
        return;
    }
    // Ignoring SIGPIPE makes a write to a dead worker's pipe fail with EPIPE, so SendFrame returns
    // false instead of the signal ending the campaign.
    signal(SIGPIPE, SIG_IGN);
    std::deque<RunSpec> queue(pending_.begin(), pending_.end());
    pending_.clear();
    std::vector<Worker> workers;
    workers.reserve(static_cast<size_t>(options_.workers));
    // Marks the worker idle before the callback, then moves whatever the callback queued into the
    // work queue.
    auto finish = [&](Worker& w, const RunResult& result) {
        w.busy = false;
        done(w.job, result);
        // What the callback added joins the queue.
        for (const RunSpec& runSpec : pending_) queue.push_back(runSpec);
        pending_.clear();
    };
    for (;;) {
        // Hand out work; start workers as long as there is work for them.
        for (Worker& w : workers) {
            if (w.pid < 0 || w.busy || queue.empty()) continue;
            w.job = queue.front();
            queue.pop_front();
            w.busy = SendFrame(w.toWorker, EncodeSpec(w.job));
            w.startedAt = Now();
            // A failed send means the worker is gone: it is killed and reaped, and its run is
            // reported lost. The emptied slot is refilled at the end of the round.
            if (!w.busy) {
                RunResult lost;
                lost.passed = false;
                lost.failure = "the worker went away: " + Reap(w, true);
                finish(w, lost);
            }
        }
        // New workers are started only while work waits, up to the configured count, and each gets
        // its first run at once.
        while (!queue.empty() && static_cast<int>(workers.size()) < options_.workers) {
            workers.push_back(Spawn(workers));
            Worker& w = workers.back();
            w.job = queue.front();
            queue.pop_front();
            w.busy = SendFrame(w.toWorker, EncodeSpec(w.job));
            w.startedAt = Now();
        }
        std::vector<pollfd> fds;
        std::vector<Worker*> owners;
        for (Worker& w : workers) {
            if (w.pid >= 0 && w.busy) {
                fds.push_back({w.fromWorker, POLLIN, 0});
                owners.push_back(&w);
            }
        }
        // When no worker holds a run, the loop ends.
        if (fds.empty()) break;
        // The one-second timeout lets hung runs be noticed even when no worker answers.
        int ready = poll(fds.data(), fds.size(), 1000);
        if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
        for (size_t i = 0; i < fds.size(); ++i) {
            Worker& w = *owners[i];
            // revents is also set when the worker exited and its pipe hung up; ReceiveFrame then
            // fails and the run counts as crashed, with how the process ended.
            if (fds[i].revents != 0) {
                std::string frame;
                if (ReceiveFrame(w.fromWorker, &frame)) {
                    finish(w, DecodeResult(frame));
                } else {
                    RunResult crashed;
                    crashed.passed = false;
                    crashed.failure = "the run crashed: " + Reap(w, false);
                    finish(w, crashed);
                }
            } else if (Now() - w.startedAt > options_.timeoutSeconds) {
                RunResult hung;
                hung.passed = false;
                char text[96];
                std::snprintf(text, sizeof(text), "the run hung: no answer within %.0f s of real time",
                              options_.timeoutSeconds);
                hung.failure = text;
                Reap(w, true);
                finish(w, hung);
            }
        }
        // Workers that went away are replaced on the next round.
        for (Worker& w : workers) {
            // A dead slot is replaced in place. Spawn receives every worker, and it skips this
            // slot because its pid is -1.
            if (w.pid < 0 && !queue.empty()) w = Spawn(workers);
        }
    }
    // Closing each live worker's pipe ends its loop, and Reap waits for the process.
    for (Worker& w : workers) {
        if (w.pid >= 0) Reap(w, false);
    }
}

}  // namespace stress
