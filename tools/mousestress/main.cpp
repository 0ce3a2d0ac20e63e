// mousestress: the reliability campaign. Runs the scenario families across
// ranges of seeds in worker processes, checks every run (verifier clean, no
// leak, records as the mice sent them), prints the command that replays each
// failure and what the campaign cost; with --low-resources it fails every
// allocation site at every point a run reaches it, one at a time.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "campaign.h"
#include "families.h"
#include "run.h"

namespace {

using stress::RunResult;
using stress::RunSpec;

// Printed for --help and after every argument error.
const char* const kUsage =
    "usage:\n"
    "  mousestress [--family NAME]... [--seeds A-B] [--jobs N] [--timeout SECONDS] [--coverage]\n"
    "      every family (or those named), for each scenario seed from A to B (default 1-100)\n"
    "  mousestress --low-resources [--family NAME]... [--seeds A-B] [--jobs N]\n"
    "      for each family and scenario seed (default 1-1): the n-th attempt at each fault site\n"
    "      failed in turn, for every n a run reaches\n"
    "  mousestress --family NAME --scenario S [--schedule T] [--fail SITE:N]\n"
    "      one run, with its steps: the command a failure prints to replay it\n"
    "  mousestress --list\n"
    "--jobs: worker processes (default 2; 0 runs in this process). Fault sites: Pool, Irp, WorkItem,\n"
    "ErrorLogEntry, Attach, DeviceObject, DriverExtension, RegistryOpen, RegistryQuery, Port.\n";

// Uses the monotonic clock, so the elapsed real time is not moved by changes to the system clock.
double WallSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Exit status 2 marks a usage error; run outcomes use 0 for passed and 1 for failed.
int Usage(const std::string& message) {
    std::fprintf(stderr, "mousestress: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// Accepts only digits, at most 18 of them, so stoull cannot overflow: the largest,
// 999999999999999999, is below 2^64. An empty string and any sign are rejected.
bool ParseNumber(const std::string& text, uint64_t* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) return false;
    *value = std::stoull(text);
    return true;
}

// "7" gives the range 7-7 and "3-9" gives 3 to 9. The first seed must be at least 1 and not above
// the last, so "0-5" and "9-3" are refused.
bool ParseRange(const std::string& text, uint64_t* first, uint64_t* last) {
    size_t dash = text.find('-');
    if (dash == std::string::npos) return ParseNumber(text, first) && ParseNumber(text, last) && *first > 0;
    return ParseNumber(text.substr(0, dash), first) && ParseNumber(text.substr(dash + 1), last) && *first > 0 &&
           *first <= *last;
}

void PrintFailure(const RunSpec& runSpec, const RunResult& r) {
    // The temporary string built for the fault part lives until the end of the full expression, so
    // its c_str stays valid for this printf.
    std::printf(
        "FAIL %s scenario %llu schedule %llu%s: %s\n  replay: %s\n", runSpec.family.c_str(),
        static_cast<unsigned long long>(runSpec.scenario), static_cast<unsigned long long>(runSpec.schedule),
        runSpec.nth > 0 ? (" with " + runSpec.site + ":" + std::to_string(runSpec.nth) + " failed").c_str() : "",
        r.failure.c_str(), stress::ReplayCommand(runSpec).c_str());
    std::fflush(stdout);
}

// ---- one run

int RunOne(const RunSpec& runSpec) {
    // Runs in this process and prints the run's notes, situation, recovery and cost; it returns 0
    // when the run passed and 1 when it failed.
    RunResult r = stress::RunScenario(runSpec);
    std::printf("%s scenario %llu schedule %llu%s\n", runSpec.family.c_str(),
                static_cast<unsigned long long>(runSpec.scenario), static_cast<unsigned long long>(runSpec.schedule),
                runSpec.nth > 0 ? (", " + runSpec.site + ":" + std::to_string(runSpec.nth) + " failed").c_str() : "");
    for (const std::string& note : r.notes) std::printf("  %s\n", note.c_str());
    if (!r.coverage.empty()) std::printf("situation: %s\n", r.coverage.c_str());
    if (!r.recovery.empty()) std::printf("brought back into service: %s\n", r.recovery.c_str());
    // Virtual time is kept in ticks and shown in seconds.
    std::printf("%.3f s of virtual time, %.2f ms of CPU\n", static_cast<double>(r.virtualTime) / sim::kTicksPerSecond,
                r.cpuSeconds * 1e3);
    if (r.passed) {
        std::printf("passed\n");
        return 0;
    }
    std::printf("FAILED: %s\n", r.failure.c_str());
    return 1;
}

// ---- a campaign of seeds

struct Tally {
    // Totals for one family; situations counts how often each distinct coverage text came back.
    uint64_t runs = 0;
    uint64_t failed = 0;
    double cpu = 0;
    std::map<std::string, uint64_t> situations;
};

int RunCampaign(const std::vector<std::string>& families, uint64_t first, uint64_t last,
                const stress::CampaignOptions& options, bool coverage) {
    std::printf("mousestress: %zu famil%s, scenario seeds %llu-%llu, %d worker process%s\n", families.size(),
                families.size() == 1 ? "y" : "ies", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(last), options.workers, options.workers == 1 ? "" : "es");
    std::fflush(stdout);
    stress::Campaign campaign(options);
    for (const std::string& family : families) {
        for (uint64_t seed = first; seed <= last; ++seed) {
            // The schedule seed is derived from the scenario seed, the same way a single run does
            // without --schedule, so the printed replay reproduces the run.
            campaign.Add({family, seed, stress::ScheduleSeedFor(seed), "", 0});
        }
    }
    std::map<std::string, Tally> tallies;
    double start = WallSeconds();
    // The callback runs in this process even with workers, so the tallies are updated from one
    // thread only.
    campaign.Run([&](const RunSpec& runSpec, const RunResult& r) {
        Tally& t = tallies[runSpec.family];
        t.runs++;
        t.cpu += r.cpuSeconds;
        if (!r.coverage.empty()) t.situations[r.coverage]++;
        if (!r.passed) {
            t.failed++;
            PrintFailure(runSpec, r);
        }
    });
    double wall = WallSeconds() - start;

    std::printf("%-18s %7s %7s %9s %14s %9s %11s\n", "family", "seeds", "failed", "CPU s", "seeds/s/core", "ms/seed",
                "situations");
    Tally all;
    double campaignCpu = 0;
    for (const std::string& family : families) {
        const Tally& t = tallies[family];
        // seeds/s/core is the inverse of the CPU time per seed: 0.002 s per seed shows as 500.0
        // seeds/s/core and 2.00 ms/seed.
        double perSeed = t.runs ? t.cpu / static_cast<double>(t.runs) : 0;
        std::printf("%-18s %7llu %7llu %9.2f %14.1f %9.2f %11zu\n", family.c_str(),
                    static_cast<unsigned long long>(t.runs), static_cast<unsigned long long>(t.failed), t.cpu,
                    perSeed > 0 ? 1.0 / perSeed : 0.0, perSeed * 1e3, t.situations.size());
        all.runs += t.runs;
        all.failed += t.failed;
        all.cpu += t.cpu;
        // Estimates a 10000-seed campaign from each family's CPU per seed. For example, two
        // families at 2 ms and 3 ms give 20 + 30 = 50 s of CPU, or 25 s on 2 workers.
        campaignCpu += perSeed * 10000;
    }
    std::printf("%-18s %7llu %7llu %9.2f   in %.1f s of real time\n", "all", static_cast<unsigned long long>(all.runs),
                static_cast<unsigned long long>(all.failed), all.cpu, wall);
    std::printf("a 10000-seed campaign of every family: about %.0f s of CPU, %.0f s on %d cores\n", campaignCpu,
                campaignCpu / std::max(1, options.workers), std::max(1, options.workers));
    if (coverage) {
        for (const std::string& family : families) {
            std::printf("%s:\n", family.c_str());
            for (const auto& [situation, n] : tallies[family].situations) {
                std::printf("  %6llu  %s\n", static_cast<unsigned long long>(n), situation.c_str());
            }
        }
    }
    // Any failed run makes the exit status 1.
    return all.failed == 0 ? 0 : 1;
}

// ---- the low-resources sweep

struct Sweep {
    uint64_t runs = 0;
    uint64_t failed = 0;
    double cpu = 0;
    // By site: the highest n scheduled so far.
    std::map<std::string, uint64_t> scheduled;
    std::map<std::string, uint64_t> recoveries;
};

int RunSweep(const std::vector<std::string>& families, uint64_t first, uint64_t last,
             const stress::CampaignOptions& options) {
    std::printf("mousestress --low-resources: %zu famil%s, scenario seeds %llu-%llu, %d worker process%s\n",
                families.size(), families.size() == 1 ? "y" : "ies", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(last), options.workers, options.workers == 1 ? "" : "es");
    std::fflush(stdout);
    stress::Campaign campaign(options);
    // Faulted runs share the key of their fault-free run, so each scenario seed is totalled once
    // with all its faulted variants.
    auto key = [](const RunSpec& s) { return s.family + " scenario " + std::to_string(s.scenario); };
    std::map<std::string, Sweep> sweeps;
    // Records the keys in the order they were queued, so the report follows the command line
    // rather than the map's sorted order.
    std::vector<std::string> order;
    // First each scenario without a fault: what it reaches at each site.
    for (const std::string& family : families) {
        for (uint64_t seed = first; seed <= last; ++seed) {
            RunSpec runSpec{family, seed, stress::ScheduleSeedFor(seed), "", 0};
            campaign.Add(runSpec);
            order.push_back(key(runSpec));
        }
    }
    double start = WallSeconds();
    campaign.Run([&](const RunSpec& runSpec, const RunResult& r) {
        Sweep& s = sweeps[key(runSpec)];
        s.runs++;
        s.cpu += r.cpuSeconds;
        if (!r.recovery.empty()) s.recoveries[r.recovery]++;
        if (!r.passed) {
            s.failed++;
            PrintFailure(runSpec, r);
        }
        // Every attempt at a site that some run reached is failed in turn,
        // also those that only a failure earlier on brought about.
        for (const auto& [site, reached] : r.reached) {
            uint64_t& upTo = s.scheduled[site];
            for (uint64_t n = upTo + 1; n <= reached; ++n) {
                campaign.Add({runSpec.family, runSpec.scenario, runSpec.schedule, site, static_cast<int>(n)});
            }
            if (reached > upTo) upTo = reached;
        }
    });
    double wall = WallSeconds() - start;
    uint64_t failed = 0, runs = 0;
    double cpu = 0;
    for (const std::string& k : order) {
        const Sweep& s = sweeps[k];
        std::printf("%s: %llu runs, %llu failed, %.1f s CPU\n  failed at:", k.c_str(),
                    static_cast<unsigned long long>(s.runs), static_cast<unsigned long long>(s.failed), s.cpu);
        for (const std::string& site : stress::SweepSites()) {
            auto it = s.scheduled.find(site);
            uint64_t n = it == s.scheduled.end() ? 0 : it->second;
            // A dash means no run of this scenario reached the site; otherwise every attempt from
            // 1 to n was failed.
            std::printf(" %s %s", site.c_str(), n == 0 ? "-" : ("1-" + std::to_string(n)).c_str());
        }
        std::printf("\n  brought back into service:");
        for (const auto& [how, n] : s.recoveries)
            std::printf(" %s %llu;", how.c_str(), static_cast<unsigned long long>(n));
        std::printf("\n");
        failed += s.failed;
        runs += s.runs;
        cpu += s.cpu;
    }
    std::printf("all: %llu runs, %llu failed, %.1f s CPU in %.1f s of real time\n",
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(failed), cpu, wall);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> families;
    bool lowResources = false, list = false, coverage = false;
    bool haveSeeds = false, haveScenario = false, haveSchedule = false;
    uint64_t first = 1, last = 100, scenario = 0, schedule = 0;
    stress::CampaignOptions options;
    RunSpec single;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as this option's value, advancing i; gives false when the
        // command line ends first.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        uint64_t n = 0;
        if (arg == "--help" || arg == "-h") {
            std::printf("%s", kUsage);
            return 0;
        } else if (arg == "--list") {
            list = true;
        } else if (arg == "--low-resources") {
            lowResources = true;
        } else if (arg == "--coverage") {
            coverage = true;
        } else if (arg == "--family") {
            if (!value(&v)) return Usage("--family needs a name");
            // Family names are checked against the registry as they are parsed, so a typo stops
            // the program before any run.
            if (stress::FindFamily(v) == nullptr) return Usage("no family '" + v + "' (see --list)");
            families.push_back(v);
        } else if (arg == "--seeds") {
            if (!value(&v) || !ParseRange(v, &first, &last)) return Usage("--seeds needs A-B, 1 <= A <= B");
            haveSeeds = true;
        } else if (arg == "--jobs") {
            // From 0 to 64 workers; 0 selects the in-process path of Campaign::Run.
            if (!value(&v) || !ParseNumber(v, &n) || n > 64) return Usage("--jobs needs a number from 0 to 64");
            options.workers = static_cast<int>(n);
        } else if (arg == "--timeout") {
            if (!value(&v) || !ParseNumber(v, &n) || n == 0) return Usage("--timeout needs seconds");
            options.timeoutSeconds = static_cast<double>(n);
        } else if (arg == "--scenario") {
            if (!value(&v) || !ParseNumber(v, &scenario)) return Usage("--scenario needs a number");
            haveScenario = true;
        } else if (arg == "--schedule") {
            if (!value(&v) || !ParseNumber(v, &schedule)) return Usage("--schedule needs a number");
            haveSchedule = true;
        } else if (arg == "--fail") {
            size_t colon;
            // N is kept from 1 to 1000000000 so it fits the int that nth holds.
            if (!value(&v) || (colon = v.find(':')) == std::string::npos || !ParseNumber(v.substr(colon + 1), &n) ||
                n == 0 || n > 1000000000) {
                return Usage("--fail needs SITE:N, N from 1");
            }
            single.site = v.substr(0, colon);
            single.nth = static_cast<int>(n);
            bool known = false;
            // The site must be one of the sweep's sites; an unknown name is refused here rather
            // than failing inside a run.
            for (const std::string& site : stress::SweepSites()) known = known || site == single.site;
            if (!known) return Usage("no fault site '" + single.site + "'");
        } else {
            return Usage("unknown argument '" + arg + "'");
        }
    }
    // --list is honoured only after every argument has been parsed, so a bad argument is still
    // reported.
    if (list) {
        for (const stress::Family& f : stress::Families()) std::printf("%-18s %s\n", f.name.c_str(), f.summary.c_str());
        return 0;
    }
    // Any of --scenario, --schedule or --fail selects a single run, which needs exactly one family
    // and a scenario.
    if (haveScenario || haveSchedule || single.nth > 0) {
        if (families.size() != 1 || !haveScenario) return Usage("one run needs one --family and --scenario");
        if (haveSeeds || lowResources) return Usage("one run takes no --seeds or --low-resources");
        single.family = families[0];
        single.scenario = scenario;
        single.schedule = haveSchedule ? schedule : stress::ScheduleSeedFor(scenario);
        single.detailed = true;
        return RunOne(single);
    }
    // Without --family, every family in the registry runs, in registry order.
    if (families.empty()) {
        for (const stress::Family& f : stress::Families()) families.push_back(f.name);
    }
    if (lowResources) {
        // The sweep defaults to seed 1 alone, rather than the campaign's 1-100, because each seed
        // fans out into one run per attempt at each site.
        if (!haveSeeds) first = last = 1;
        return RunSweep(families, first, last, options);
    }
    return RunCampaign(families, first, last, options, coverage);
}
