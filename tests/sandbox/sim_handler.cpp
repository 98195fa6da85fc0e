// A handler for the simulation's process tests. It writes what it was started with to the file
// "report" in its working directory (pid and group, arguments, environment, working directory,
// open descriptors with their identity, ignored and blocked signals), then acts as its first
// argument says: "exit=N" exits with N, "signal=N" raises signal N, "child=N" leaves a sleeping
// child behind (its pid in the report) and exits with N, "sleep" waits until it is killed.

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  // The descriptors first, before this program opens any of its own.
  std::vector<int> descriptors;
  if (DIR* directory = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(directory)) {
      if (entry->d_name[0] == '.') continue;
      const int descriptor = atoi(entry->d_name);
      if (descriptor != dirfd(directory)) descriptors.push_back(descriptor);
    }
    closedir(directory);
  }
  std::string report = "pid " + std::to_string(getpid()) + " " + std::to_string(getpgrp()) + "\n";
  for (int i = 0; i < argc; ++i) report += "arg " + std::string(argv[i]) + "\n";
  for (char** entry = environ; *entry != nullptr; ++entry)
    report += "env " + std::string(*entry) + "\n";
  char directory[4096] = {};
  if (getcwd(directory, sizeof(directory)) != nullptr)
    report += "cwd " + std::string(directory) + "\n";
  for (const int descriptor : descriptors) {
    struct stat status {};
    fstat(descriptor, &status);
    report += "fd " + std::to_string(descriptor) + " " + std::to_string(status.st_dev) + ":" +
              std::to_string(status.st_ino) + "\n";
  }
  std::ifstream process_status("/proc/self/status");
  for (std::string line; std::getline(process_status, line);) {
    if (line.starts_with("SigIgn:")) report += "sigign " + line.substr(line.find('\t') + 1) + "\n";
    if (line.starts_with("SigBlk:")) report += "sigblk " + line.substr(line.find('\t') + 1) + "\n";
  }

  const std::string_view action = argc > 1 ? argv[1] : "exit=0";
  const auto number = [&] {
    return atoi(std::string(action.substr(action.find('=') + 1)).c_str());
  };
  if (action.starts_with("child=")) {
    const pid_t child = fork();
    if (child == 0) {
      while (true) pause();
    }
    report += "child " + std::to_string(child) + "\n";
  }
  { std::ofstream("report.tmp") << report; }
  rename("report.tmp", "report");
  if (action.starts_with("signal=")) {
    prctl(PR_SET_DUMPABLE, 0);  // no core file
    signal(number(), SIG_DFL);  // a sanitizer's handler would turn it into an exit
    raise(number());
  }
  if (action == "sleep") {
    while (true) pause();
  }
  return number();
}
