// The launcher's command lines with what each must give: the current
// directory set and the command line the installer is started with. Shared by
// the host build's unit tests and the comparison with the shipped i386 image.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "launcher/setup_command.h"

struct Case {
    const char *Name;
    std::string CommandLine;
    bool Starts;
    std::string Command;   // passed to CreateProcessA
    std::string Directory; // made the current directory
};

inline void PrintTo(const Case &Item, std::ostream *Out) { *Out << Item.Name; }

// "D:\" followed by a folder name of Length characters.
inline std::string LongFolder(std::size_t Length) { return "D:\\" + std::string(Length, 'a'); }

// Quoted command: 1 + (Length + 3) + 16 + 1 characters; unquoted: Length + 19.
const std::size_t QuotedFits = LauncherBufferLength - 1 - 21;
const std::size_t UnquotedFits = LauncherBufferLength - 1 - 19;

inline const std::vector<Case>& SetupCommandCases()
{
    static const std::vector<Case> Cases = {
    // The three examples of the launcher's documentation.
    {"Quoted", "\"D:\\Drivers\\launcher.exe\"", true,
     "\"D:\\Drivers\\setup\\setup.exe\"", "D:\\Drivers\\setup"},
    {"UnquotedWithArgument", "D:\\Drivers\\launcher.exe /x", true,
     "D:\\Drivers\\setup\\setup.exe", "D:\\Drivers\\setup"},
    {"LeadingSpacesAtRoot", "   D:\\launcher.exe", true, "D:\\setup\\setup.exe", "D:\\setup"},

    {"QuotedWithSpacesAndArguments", "\"D:\\Program Files\\x\\launcher.exe\" /s \"a b\\c\"", true,
     "\"D:\\Program Files\\x\\setup\\setup.exe\"", "D:\\Program Files\\x\\setup"},
    {"LeadingSpacesBeforeQuote", "  \"C:\\a b\\launcher.exe\"", true,
     "\"C:\\a b\\setup\\setup.exe\"", "C:\\a b\\setup"},
    {"UnquotedIsCutAtFirstSpace", "D:\\Program Files\\x\\launcher.exe", true,
     "D:\\setup\\setup.exe", "D:\\setup"},
    {"NetworkPath", "\\\\server\\share\\launcher.exe", true,
     "\\\\server\\share\\setup\\setup.exe", "\\\\server\\share\\setup"},
    {"QuotedRootFolder", "\"D:\\launcher.exe\" x", true, "\"D:\\setup\\setup.exe\"", "D:\\setup"},

    // Nothing sound to start.
    {"QuoteNeverClosed", "\"D:\\Drivers\\launcher.exe /x", false, "", ""},
    {"NoBackslash", "launcher.exe", false, "", ""},
    {"NoBackslashQuoted", "\"launcher.exe\"", false, "", ""},
    {"DriveRelative", "D:launcher.exe", false, "", ""},
    {"BackslashOnlyInArguments", "launcher.exe D:\\Drivers\\x", false, "", ""},
    {"BackslashOnlyAfterClosingQuote", "\"launcher.exe\"\\x", false, "", ""},
    {"Empty", "", false, "", ""},
    {"OnlySpaces", "    ", false, "", ""},
    {"EmptyQuotes", "\"\" D:\\x\\launcher.exe", false, "", ""},

    // Length: only the program path counts, and the command must fit.
    {"LongArgumentsIgnored", "\"D:\\Drivers\\launcher.exe\" " + std::string(5000, 'x'), true,
     "\"D:\\Drivers\\setup\\setup.exe\"", "D:\\Drivers\\setup"},
    {"QuotedCommandJustFits", "\"" + LongFolder(QuotedFits) + "\\l.exe\" /x", true,
     "\"" + LongFolder(QuotedFits) + "\\setup\\setup.exe\"", LongFolder(QuotedFits) + "\\setup"},
    {"QuotedCommandOneTooLong", "\"" + LongFolder(QuotedFits + 1) + "\\l.exe\"", false, "", ""},
    {"UnquotedCommandJustFits", LongFolder(UnquotedFits) + "\\l.exe", true,
     LongFolder(UnquotedFits) + "\\setup\\setup.exe", LongFolder(UnquotedFits) + "\\setup"},
    {"UnquotedCommandOneTooLong", LongFolder(UnquotedFits + 1) + "\\l.exe", false, "", ""},
    {"PathFarLongerThanBuffers", "\"" + LongFolder(4000) + "\\launcher.exe\"", false, "", ""},
    {"LongLineWithoutQuoteEnd", "\"" + LongFolder(4000) + "\\launcher.exe", false, "", ""},
    };
    return Cases;
}

