/*
 * Splits a subcommand's arguments into flags, valued options and positionals, checking each option
 * against a list of OptionSpec. Other helpers then read the result, such as the shared --format
 * option. ParseOptions stops at the first bad argument and returns its message, which can leave
 * `parsed` partly filled.
 */
#include "options.h"

namespace mousesim {

std::string ParsedOptions::Value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
}

std::string ParseOptions(const Arguments& args, const std::vector<OptionSpec>& specs, ParsedOptions* parsed) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and any text not starting with '-' are kept as positionals, in order.
        if (arg.size() < 2 || arg[0] != '-') {
            parsed->positional.push_back(arg);
            continue;
        }
        size_t equals = arg.find('=');
        // The name is the text before '=', so "--seed=3" is looked up as "--seed".
        std::string name = arg.substr(0, equals);
        const OptionSpec* known = nullptr;
        for (const OptionSpec& s : specs) {
            if (s.name == name) known = &s;
        }
        if (known == nullptr) return "unknown option '" + arg + "'";
        if (!known->takesValue) {
            if (equals != std::string::npos) return known->name + " takes no value";
            parsed->flags.insert(name);
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // Without '=', the next argument is the value even if it starts with '-': "--seed
            // --trace" sets --seed to "--trace".
            value = args[++i];
        }
        // "--seed=" and a value-taking option given last both end here with that option's own
        // message.
        if (value.empty()) return known->missingValue;
        parsed->values[name] = value;
        parsed->every[name].push_back(value);
    }
    return "";
}

std::string ParseFormatOption(const ParsedOptions& parsed, Format* format) {
    *format = Format::Text;
    if (!parsed.Has("--format")) return "";
    std::string name = parsed.Value("--format");
    if (!ParseFormat(name, format)) return "--format must be text or jsonl, not '" + name + "'";
    return "";
}

}  // namespace mousesim
