// A private environment for a test: its own settings, log and temporary
// folders under a fresh temporary directory, and recording hooks in place of
// the user interface. Create one per test (a fixture member) before any
// cUtil handle; it removes its folder when destroyed.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "app/Hooks.h"
#include "app/Recording.h"

class cTestEnv {
 public:
  cTestEnv() {
    char pattern[] = "/tmp/orbalux-test-XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("TMPDIR", root_.c_str(), 1);
    InstallHooks({&poster, &asker, &sound, nullptr, &random, &opener});
  }
  ~cTestEnv() {
    ResetHooks();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  cTestEnv(const cTestEnv&) = delete;
  cTestEnv& operator=(const cTestEnv&) = delete;

  const std::string& Root() const { return root_; }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  std::string SettingsFile() const { return root_ + "/config/Orbalux/Orbalux.ini"; }
  std::string StateDir() const { return root_ + "/state/Orbalux"; }

  cRecordingPoster poster;
  cScriptedAsker asker;
  cRecordingSound sound;
  cCountingRandom random;
  cRecordingOpener opener;

 private:
  std::string root_;
};
