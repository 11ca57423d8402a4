#pragma once

// A small command-line reader: named options with a value, flags, and the
// remaining words in order. Anything it does not know is an error, reported
// by the caller with the message it leaves.

#include <map>
#include <set>
#include <string>
#include <vector>

class OptionReader {
public:
    OptionReader(std::set<std::string> valueOptions, std::set<std::string> flags)
        : valueOptions_(std::move(valueOptions)), flags_(std::move(flags)) {}

    bool read(const std::vector<std::string>& args)
    {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a.size() > 1 && a[0] == '-' && a != "-") {
                std::string name = a;
                std::string value;
                bool hasInlineValue = false;
                if (const size_t eq = a.find('='); eq != std::string::npos) {
                    name = a.substr(0, eq);
                    value = a.substr(eq + 1);
                    hasInlineValue = true;
                }
                if (flags_.count(name) != 0 && !hasInlineValue) {
                    // Built rather than assigned from a literal, which GCC 12
                    // takes for an overlapping copy and warns about.
                    values_.insert_or_assign(name, std::string(1, '1'));
                } else if (valueOptions_.count(name) != 0) {
                    if (!hasInlineValue) {
                        if (i + 1 >= args.size()) {
                            error_ = "option " + name + " needs a value";
                            return false;
                        }
                        value = args[++i];
                    }
                    values_[name] = value;
                } else {
                    error_ = "unknown option " + a;
                    return false;
                }
            } else {
                words_.push_back(a);
            }
        }
        return true;
    }

    bool has(const std::string& name) const { return values_.count(name) != 0; }
    std::string value(const std::string& name, const std::string& fallback = "") const
    {
        const auto it = values_.find(name);
        return it == values_.end() ? fallback : it->second;
    }
    const std::vector<std::string>& words() const { return words_; }
    const std::string& error() const { return error_; }

private:
    std::set<std::string> valueOptions_;
    std::set<std::string> flags_;
    std::map<std::string, std::string> values_;
    std::vector<std::string> words_;
    std::string error_;
};
