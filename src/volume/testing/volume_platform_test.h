#ifndef ORVIK_VOLUME_TESTING_VOLUME_PLATFORM_TEST_H_
#define ORVIK_VOLUME_TESTING_VOLUME_PLATFORM_TEST_H_

// A test fixture that runs the local volume platform (the volume service and
// the nginx object store) through testing/volume_platform_helper.py. The test
// target defines ORVIK_TEST_PYTHON, ORVIK_TEST_PLATFORM_HELPER and
// ORVIK_TEST_LOCAL_DIR. A fixture built with `with_faults` fronts nginx with
// the fault proxy, so the helper's "fault" command can spoil object PUTs.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "volume/client.h"
#include "volume/testing/line_helper.h"

namespace orvik::volume::testing {

class VolumePlatformTest : public ::testing::Test {
 protected:
  VolumePlatformTest() : VolumePlatformTest(false) {}
  explicit VolumePlatformTest(bool with_faults)
      : helper_(with_faults ? std::vector<std::string>{ORVIK_TEST_PYTHON, ORVIK_TEST_PLATFORM_HELPER,
                                                       ORVIK_TEST_LOCAL_DIR, "faults"}
                            : std::vector<std::string>{ORVIK_TEST_PYTHON, ORVIK_TEST_PLATFORM_HELPER,
                                                       ORVIK_TEST_LOCAL_DIR}) {}

  void SetUp() override {
    ASSERT_TRUE(helper_.started());
    std::istringstream first(helper_.read_line());
    first >> base_url_ >> token_;
    ASSERT_FALSE(token_.empty()) << "the volume platform did not start";
  }

  template <class T>
  T run(runtime::Task<T> task) {
    auto outcome = rt_.block_on(std::move(task));
    EXPECT_TRUE(outcome.has_value());
    return std::move(*outcome);
  }

  /// The regular files of the whole tip of a volume.
  std::set<std::string> listed(const VolumeClient& client, const std::string& volume = "v") {
    auto listing = run(client.list_files(volume, "", true, 0, "", std::nullopt));
    EXPECT_TRUE(listing.has_value()) << listing.error().to_string();
    std::set<std::string> out;
    if (listing) {
      for (const auto& f : listing->files) {
        if (f.kind == 1) out.insert(f.path);
      }
    }
    return out;
  }

  LineHelper helper_;
  runtime::Runtime rt_{2};
  std::string base_url_, token_;
};

}  // namespace orvik::volume::testing

#endif  // ORVIK_VOLUME_TESTING_VOLUME_PLATFORM_TEST_H_
