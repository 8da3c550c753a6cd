// A writer's index in a fresh temporary store directory, published once, for core tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/index/core_index.h"
#include "core/mvcc/publish.h"

namespace quelvarn::testing_support {

// SetUp makes a unique directory from the XXXXXX template, opens a CoreIndex there and runs
// fold_reset into st_. TearDown closes the index and only then deletes the directory.
class CoreIndexFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-core-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        auto r = CoreIndex::open(dir_, false);
        // A fatal failure in SetUp makes gtest skip the test body, so tests may take core_ as set.
        ASSERT_TRUE(r.is_ok()) << r.error().message();
        core_ = std::make_unique<CoreIndex>(r.take_value());
        fold_reset(*core_, st_);
    }
    void TearDown() override {
        // Resetting first closes the index before its files are removed.
        core_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::string dir_;
    std::unique_ptr<CoreIndex> core_;
    PublishState st_;
};

}  // namespace quelvarn::testing_support
