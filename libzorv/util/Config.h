#ifndef ZORV_CONFIG_H
#define ZORV_CONFIG_H

// The option table: every router option with its type, default and help text, filled from
// the command line and then from zorv.conf, read anywhere through typed getters.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

namespace i2p {
namespace config {

extern boost::program_options::variables_map g_Options;
extern boost::program_options::options_description g_OptionsDesc;

// Empties the option map; builds the description on the first call only.
void BuildOptionTable();
// Parses the command line; prints help or version and exits 0 when asked; on an error (a word
// that is not an option among them) prints "args: " and the reason to standard error and
// exits 1.
void ReadCommandLine(int argc, char* argv[]);
// Reads a configuration file (nothing for an empty path); any error, a directory or a read
// error ends the process with 1. A bad line's message ends with the file and the line number:
// "... (in FILE, line N)".
void ReadConfigFile(const std::string& path);
// The text as an error message quotes it: control characters as \xNN, cut after 200
// characters.
std::string QuoteForError(std::string_view text);
// The text of an error of the option parser (or any exception), safe for values that hold its
// placeholders such as "%value%".
std::string ErrorText(const std::exception& e);
void CommitOptions();

// The text printed first by --help and --version.
std::string VersionLine();
// The three lines of --version (program, Boost and OpenSSL of this build).
std::string VersionText();

template <typename T>
bool QueryOption(const char* name, T& value) {
  if (!g_Options.count(name)) {
    value = T();
    return false;
  }
  value = g_Options[name].as<T>();
  return true;
}

template <typename T>
T GetOption(const char* name) {
  T value;
  QueryOption(name, value);
  return value;
}

// True while the option still holds its table default. Throws for an undeclared key.
bool OptionIsDefault(const char* name);

template <typename T>
bool StoreOption(const char* name, const T& value);
extern template bool StoreOption<std::string>(const char* name, const std::string& value);

}  // namespace config
}  // namespace i2p

#endif
