// kova scan jobs | log: the scanned-material module's job runner and log.
#include "materials/scanned/util/module_log.h"
#include "materials/scanned/util/mt_jobs.h"
#include "tools/kova/command.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace kovatool {

namespace {

const kovatool::Group kGroup{
    "scan", "the scanned material: kvscan files and their sample lookup, job runner and log"};

// The whole of text as an integer in [low, high].
bool readInteger(const std::string& text, int64_t low, int64_t high, int64_t& out) {
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // The end pointer refuses trailing text such as "12x". The empty test is needed because an
    // empty text parses as 0 with nothing left over. out is untouched on failure.
    if (text.empty() || *end || errno == ERANGE || v < low || v > high) {
        return false;
    }
    out = v;
    return true;
}

// Each job sums the indices of its slice, then adds its line in its turn.
struct SliceSums {
    // The jobs share one SliceSums, but the sum is local, so only the append to lines needs the
    // turn. The slice is half-open: [3,6) gives 3 + 4 + 5 = 12.
    void slice(KovaScan::Job& job) {
        int64_t sum = 0;
        for (int64_t i = job.start; i < job.end; ++i) {
            sum += i;
        }
        // A true answer ends the job without a line and without passing the turn on.
        if (job.waitTurn()) {
            return;
        }
        char line[128];
        std::snprintf(line, sizeof line, "job %d [%" PRId64 ",%" PRId64 ") sum %" PRId64, job.index,
                      job.start, job.end, sum);
        // lines has no lock of its own; appending between waitTurn and passTurn keeps the jobs
        // from writing it at once and fixes the order of the lines.
        lines.push_back(line);
        job.passTurn();
    }
    std::vector<std::string> lines;
};

// Kept as text so that readInteger checks form and range and runJobs words the error.
struct JobsArgs {
    std::string jobs, items;
};

int runJobs(const JobsArgs& a) {
    int64_t k = 0, n = 0;
    if (!readInteger(a.jobs, 1, 256, k)) {
        std::cerr << "kova scan: --jobs must be a whole number from 1 to 256, not '" << a.jobs
                  << "'\n";
        return 1;
    }
    if (!readInteger(a.items, 0, 1000000000, n)) {
        std::cerr << "kova scan: --items must be a whole number from 0 to 1000000000, not '"
                  << a.items << "'\n";
        return 1;
    }
    // As the module's attach does: one manager on the module's stack for every runner.
    KUtils::ThreadManager* manager = KUtils::createThreadManager();
    KovaScan::pushThreadManager(manager);
    // Stands outside the block because the runner's procedure gets its address and its lines are
    // printed after the runner is gone.
    SliceSums sums;
    int32_t turn = -1;
    {
        // The inner block destroys the runner before the manager is popped and deleted below.
        KovaScan::MTJobs runner;
        runner.name = "SCANJOBS";
        runner.initJobs(int(k));
        runner.splitRange(n);
        runner.setProcedure(new KovaScan::TMTJobProcHolder<SliceSums>(&sums, &SliceSums::slice));
        runner.run();
        // Copied out while the runner still exists.
        turn = runner.turn.load();
    }
    KovaScan::popThreadManager();
    KUtils::deleteThreadManager(manager);
    for (const std::string& line : sums.lines) {
        std::cout << line << '\n';
    }
    std::cout << "turn " << turn << '\n';
    return 0;
}

const kovatool::Command<JobsArgs> kJobs{
    "scan jobs", "sum item indices on the module's job runner",
    "Runs one job runner with K jobs over N items: each job sums the indices of its slice and\n"
    "adds the line \"job J [S,E) sum X\" in its turn. Prints the K lines in job order, then the\n"
    "runner's turn afterwards (0).\n",
    [](CLI::App& app, JobsArgs& a) {
        app.add_option("--jobs", a.jobs, "the number of jobs, 1 to 256")
            ->required()
            ->type_name("K");
        app.add_option("--items", a.items, "the number of items, 0 to 1000000000")
            ->required()
            ->type_name("N");
    },
    runJobs};

struct LogArgs {
    std::string file;
    std::vector<std::string> texts;
};

int runLog(const LogArgs& a) {
    KovaScan::setLogFile(a.file.c_str());
    for (const std::string& text : a.texts) {
        // The text goes in as an argument, so a percent sign in it is printed as it stands.
        KovaScan::logPrintf("%s\n", text.c_str());
    }
    // The log path is dropped before the file is read back.
    KovaScan::setLogFilePath(nullptr);
    std::ifstream in(a.file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file counts as a failure even without any TEXT, since setting the log is expected
    // to leave a first line in it.
    if (!in.is_open() || text.str().empty()) {
        std::cerr << "kova scan: the log " << a.file << " could not be written\n";
        return 1;
    }
    std::cout << text.str();
    return 0;
}

const kovatool::Command<LogArgs> kLog{
    "scan log", "write lines through the module log",
    "Sets the module log to PATH as the module's attach does (the file emptied, a first line\n"
    "\"start D.M  h:m:s\" without a time stamp, then time stamps on), writes each TEXT as one\n"
    "line and prints the file.\n",
    [](CLI::App& app, LogArgs& a) {
        app.add_option("--file", a.file, "the log file")->required()->type_name("PATH");
        app.add_option("TEXT", a.texts, "lines to write");
    },
    runLog};

} // namespace

} // namespace kovatool
