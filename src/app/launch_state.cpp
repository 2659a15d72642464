// The launch state and the filter that turns command-line arguments into the
// list of opened audio files.
#include "app/launch_state.hpp"

#include "audio/decoding/audio_formats.hpp"
#include "server/local_file.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace tavrel::app {


std::vector<std::string> OPENED_FILES;
int PORT = 8100;
server::StartupError startup_error;

namespace {

// The home folder a passwd entry names; nullopt when there is no entry or it
// names none.
std::optional<std::string> home_from_passwd(const passwd* entry) {
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(entry->pw_dir);
}

std::optional<std::string> passwd_home_by_uid(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  return home_from_passwd(found);
}

std::optional<std::string> passwd_home_by_name(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  return home_from_passwd(found);
}

// Replaces a leading "~" or "~user" component by that user's home folder. The
// current user's home is HOME when set, else the passwd entry. Unchanged when
// the argument has no leading tilde or the home cannot be found.
std::string expand_home(const std::string& argument) {
  if (argument.empty() || argument[0] != '~') return argument;
  std::size_t end = argument.find('/');
  if (end == std::string::npos) end = argument.size();
  std::string user = argument.substr(1, end - 1);

  std::optional<std::string> home;
  if (user.empty()) {
    const char* env_home = std::getenv("HOME");
    if (env_home != nullptr && env_home[0] != '\0') {
      home = env_home;
    } else {
      home = passwd_home_by_uid(::getuid());
    }
  } else {
    home = passwd_home_by_name(user);
  }
  if (!home) return argument;

  std::string prefix = *home;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  std::string result = prefix + argument.substr(end);
  return result.empty() ? "/" : result;
}

// Joins a relative path to the working folder and normalises it without
// consulting the file system: empty and "." components go, ".." removes the
// component before it (and is dropped at the root). nullopt when the working
// folder cannot be named.
std::optional<std::string> absolute_normalised(const std::string& path) {
  std::string full;
  if (!path.empty() && path[0] == '/') {
    full = path;
  } else {
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) return std::nullopt;
      buffer.resize(buffer.size() * 2);
    }
    full = std::string(buffer.data()) + "/" + path;
  }

  std::vector<std::string_view> parts;
  std::string_view rest(full);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string result;
  for (std::string_view part : parts) {
    result += '/';
    result += part;
  }
  return result.empty() ? std::string("/") : result;
}

}  // namespace

void capture_opened_files(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    std::string path = expand_home(argv[i]);
    if (!server::is_regular_file(path)) continue;
    if (!audio::find_audio_format(audio::audio_file_extension(path))) continue;
    std::optional<std::string> absolute = absolute_normalised(path);
    if (!absolute) continue;
    OPENED_FILES.push_back(std::move(*absolute));
  }
}

}  // namespace tavrel::app
