// The benchmark program's entry. Standard output carries the report alone, in the format asked
// for: the programs measured inside the benchmarks write their event lines (and their children
// whatever they print) to standard output, so that descriptor is pointed at standard error while
// the report keeps a copy of the original one.
#include <benchmark/benchmark.h>

#include <ext/stdio_filebuf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The last value given as --name=value, else the library's environment default, else fallback.
std::string flagValue(int argc, char** argv, std::string_view name, const char* environment,
                      std::string fallback) {
    std::string value = fallback;
    if (const char* fromEnvironment = std::getenv(environment)) value = fromEnvironment;
    std::string prefix = "--" + std::string(name) + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) value = argv[i] + prefix.size();
    }
    return value;
}

// Hands every run of the suite to the wrapped reporter in one call when the suite ends. The
// library's CSV reporter takes its counter columns from the first group of runs it is given and
// aborts at a later counter it has no column for; given the whole suite at once its columns are
// every counter any benchmark reports, and a run without one leaves that field empty. JSON loses
// nothing by it: the document is only whole at the end anyway.
class WholeSuiteReporter final : public benchmark::BenchmarkReporter {
public:
    WholeSuiteReporter(benchmark::BenchmarkReporter& inner) : inner_(inner) {}

    bool ReportContext(const Context& context) override {
        inner_.SetOutputStream(&GetOutputStream());
        inner_.SetErrorStream(&GetErrorStream());
        return inner_.ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override { runs_.insert(runs_.end(), runs.begin(), runs.end()); }
    void Finalize() override {
        if (!runs_.empty()) inner_.ReportRuns(runs_);
        inner_.Finalize();
    }

private:
    benchmark::BenchmarkReporter& inner_;
    std::vector<Run> runs_;
};

// The library makes the file's reporter only from inside its run; it is made here for CSV so it
// can be wrapped. The library marks that reporter for removal but still offers the format.
BENCHMARK_DISABLE_DEPRECATED_WARNING
std::unique_ptr<benchmark::BenchmarkReporter> csvReporter() {
    return std::unique_ptr<benchmark::BenchmarkReporter>(new benchmark::CSVReporter());
}
BENCHMARK_RESTORE_DEPRECATED_WARNING

}  // namespace

int main(int argc, char** argv) {
    // Read before the library takes its flags out of argv.
    bool fileReport = !flagValue(argc, argv, "benchmark_out", "BENCHMARK_OUT", "").empty();
    bool csvFile = flagValue(argc, argv, "benchmark_out_format", "BENCHMARK_OUT_FORMAT", "json") == "csv";

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // Made while standard output is still the caller's, so the console's colours follow it.
    benchmark::BenchmarkReporter* display = benchmark::CreateDefaultDisplayReporter();

    std::fflush(stdout);
    int reportDescriptor = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (reportDescriptor < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("corvessa-bench: standard output");
        return 1;
    }
    __gnu_cxx::stdio_filebuf<char> reportBuffer(reportDescriptor, std::ios::out);
    std::ostream report(&reportBuffer);

    // The console reporter prints as each benchmark ends; the others are documents of the whole suite.
    std::unique_ptr<WholeSuiteReporter> wholeDisplay;
    if (!dynamic_cast<benchmark::ConsoleReporter*>(display)) {
        wholeDisplay = std::make_unique<WholeSuiteReporter>(*display);
        display = wholeDisplay.get();
    }
    display->SetOutputStream(&report);
    display->SetErrorStream(&std::cerr);

    std::unique_ptr<benchmark::BenchmarkReporter> csvFileReporter;
    std::unique_ptr<WholeSuiteReporter> wholeFile;
    if (fileReport && csvFile) {
        csvFileReporter = csvReporter();
        wholeFile = std::make_unique<WholeSuiteReporter>(*csvFileReporter);
    }

    benchmark::RunSpecifiedBenchmarks(display, wholeFile.get());
    benchmark::Shutdown();
    report.flush();
    return 0;
}
