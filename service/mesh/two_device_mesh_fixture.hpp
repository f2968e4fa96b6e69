#pragma once
// Two devices for the end-to-end tests: each a real corvane-service with its own
// wireguard-go in a network namespace of its own, on the lab's namespace topology, whose
// relay namespace the test thread enters. A failed case prints each device's log and
// WireGuard view.
#include <gtest/gtest.h>

#include <iostream>

#include "lab/netns_lab.hpp"
#include "lab/netns_services.hpp"
#include "platform/linux/process_linux.hpp"
#include "testing/temp_dir.hpp"

namespace cv {

struct TwoDeviceMesh : ::testing::Test {
  platform::LinuxProcessRunner runner;
  lab::NetnsLab topology{runner};
  testing::TempDir dir;
  lab::NetnsServices services{topology, runner, {CV_SERVICE_BINARY, CV_NETNS_RUN_BINARY}, dir.path()};
  lab::NetnsService* a = nullptr;
  lab::NetnsService* b = nullptr;

  void SetUp() override {
    if (auto why = lab::netnsSkipReason(runner); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(topology.enterRelayNamespace());
    for (auto** s : {&a, &b}) {
      auto added = services.add();
      ASSERT_TRUE(added) << added.error().message();
      *s = *added;
    }
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << services.report();
    services.stopAll();
  }
};

}  // namespace cv
