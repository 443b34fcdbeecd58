// Every transcript in the manual pages' EXAMPLES is a case, so that no page drifts from its
// program. A transcript is a block between .nf and .fi: its "$ " lines are commands (a "> "
// line continues one), run in order by one shell in a fresh directory, and its other lines
// what the terminal shows, standard output and error together. A line "..." stands for any
// number of lines and "..." within a line for any text; a run of blanks between words matches
// any run, as tools pad their columns to widths that vary.
#include "runner.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using namespace testsupport;

namespace {

// A line of the page as the terminal shows it, as a pattern over lines of output; \e goes
// last, as the backslash it leaves would otherwise start another escape.
std::string pattern(std::string line, bool command)
{
    for (auto [roff, text] : {std::pair{R"(\\-)", "-"},
                              {R"(\\&)", ""},
                              {R"(\\\(aq)", "'"},
                              {R"(\\\(ga)", "`"},
                              {R"(\\e)", R"(\)"}})
        line = std::regex_replace(line, std::regex(roff), text);
    if (command || line == "...")
        return command ? line.substr(2) + "\n" : "(?:.*\n)*";
    line = std::regex_replace(line, std::regex(R"([\^$\\.*+?()[\]{}|])"), R"(\$&)");
    line = std::regex_replace(line, std::regex(R"(\\\.\\\.\\\.)"), ".*");
    return std::regex_replace(line, std::regex("([^ ]) +"), "$1 +") + "\n";
}

// A tracer would show the sanitizers' and gcov's runtimes at work too, and valgrind cannot run
// them at all: those examples are the plain builds'. A missing tool skips its example.
std::string guards(const std::string &commands)
{
    std::string sh;
    for (const std::string tool : {"strace", "valgrind", "ps", "chrt"})
        if (std::regex_search(commands, std::regex("\\b" + tool + " ")))
            sh += "command -v " + tool + " > /dev/null || skip " + tool + " is not installed\n";
    if ((sanitized() || coverage_build()) &&
        std::regex_search(commands, std::regex(R"(strace |valgrind )")))
        sh += "skip strace and valgrind would show this build\\'s instrumentation too\n";
    if (commands.find("chrt ") != std::string::npos)
        sh += "taskset -c 0 chrt -f 1 true 2> /dev/null || skip real-time scheduling on "
              "processor 0 is not permitted here\n";
    return sh;
}

// A page with no transcript gives a case that fails and says so.
std::vector<row> transcripts()
{
    std::vector<row> rows;
    std::istringstream names(PROGRAMS);
    for (std::string name; names >> name;) {
        std::ifstream page(std::filesystem::path(SOURCE_DIR) / name / (name + ".1"));
        std::string section, commands, shown;
        bool in_block = false;
        int count = 0;
        for (std::string line; std::getline(page, line);) {
            if (line.starts_with(".SH "))
                section = line.substr(4);
            else if (section == "EXAMPLES" && (line == ".nf" || line == ".fi")) {
                if (line == ".fi")
                    rows.push_back({name + "_" + std::to_string(++count),
                                    guards(commands) + "exec 2>&1\n" + commands + "true", 0,
                                    re(shown), ""});
                in_block = line == ".nf";
                commands = shown = "";
            } else if (section == "EXAMPLES" && in_block) {
                const bool command = line.starts_with("$ ") || line.starts_with("> ");
                (command ? commands : shown) += pattern(line, command);
            }
        }
        if (count == 0)
            rows.push_back({name + "_none", "echo no EXAMPLES in " + name + ".1", 0, ""});
    }
    return rows;
}

} // namespace

ROWS(Page, Run, nullptr)
INSTANTIATE_TEST_SUITE_P(Examples, Page, testing::ValuesIn(transcripts()), by_label);
