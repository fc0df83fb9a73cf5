// Runs this test binary as a child with one of main.cpp's flags, under the inherited environment
// minus every XPU_HOST_ variable plus `settings`, and collects what it writes to standard output
// (and to standard error, with `with_standard_error`).
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

struct child_process_output {
  int status = -1;   // exit status, -1 when it did not exit normally
  std::string text;
};

inline child_process_output run_child(const char* flag, const std::vector<std::string>& settings,
                                      bool with_standard_error = false) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::strncmp(*entry, "XPU_HOST_", 9) != 0) environment.emplace_back(*entry);
  environment.insert(environment.end(), settings.begin(), settings.end());
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  child_process_output result;
  int output[2];
  if (pipe(output) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  if (with_standard_error) posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  char program[] = "/proc/self/exe";
  std::string flag_text = flag;
  char* argv[] = {program, flag_text.data(), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  if (spawned == 0) {
    char buffer[4096];
    for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;) result.text.append(buffer, n);
  }
  close(output[0]);
  if (spawned != 0) return result;
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// The "key=value" lines of a child's output, and its other lines under "output".
inline std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> values{{"output", ""}};
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      values[line.substr(0, equals)] = line.substr(equals + 1);
    else
      values["output"] += line + "\n";
  }
  return values;
}
