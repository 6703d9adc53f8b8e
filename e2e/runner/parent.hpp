// The test parent "brindle" as the runner drives it: how it is started (Setup) and its commands.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "guest.hpp"

namespace e2e {

// How the test parent is started: the programs it runs and the owner and mode of its working
// directory. A scenario may make the directory and put things in it first.
struct Setup {
  std::string parent_path = kParentPath;
  std::string helper_path = kHelperPath;
  // The helper's arguments (the parent's "start"), and the handshake a Session must get.
  std::vector<std::string> helper_args{};
  std::string handshake = "ready";
  uid_t workdir_owner = kUserId;
  gid_t workdir_group = kUserGroup;
  mode_t workdir_mode = 0755;
  // Added to the parent's environment (and so to the helper's).
  std::vector<std::string> extra_env = {};
};

// The Setup of a parent that asks its helper for protocol 2 ("--protocol=2") and must get
// "rdy02".
Setup protocol2_setup();

// The test parent "brindle", started as the ordinary user in its own working directory
// (kUserHome/<workdir_name>), with its (and so the helper's) standard error going to a file.
// Commands are those of brindle.cpp; the helper starts only at the command "start".
class Parent {
 public:
  explicit Parent(std::string_view workdir_name, const Setup& setup = {});
  ~Parent();
  Parent(const Parent&) = delete;
  Parent& operator=(const Parent&) = delete;

  // Sends one command and returns its reply line; fails the scenario when none comes in time.
  std::string command(std::string_view line, int timeout_ms);
  void send(std::string_view line);
  std::string reply(int timeout_ms);

  const std::string& workdir() const { return workdir_; }
  std::string stderr_text() const;
  std::string log_text() const;  // the helper's log file, empty when it wrote none

 private:
  std::string workdir_;
  pid_t pid_ = -1;
  int control_ = -1;
  std::string pending_;
};

}  // namespace e2e
