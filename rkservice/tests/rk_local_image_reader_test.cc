// Local images named by a note: only regular files of bounded size whose
// bytes are an image are read.
#include "kivvet/rk_local_image_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using rkservice::RkLocalImageReader;
using Result = rkservice::RkLocalImageReader::Result;

const std::string kPng("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);

class RkLocalImageReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("rk_local_image_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(RkLocalImageReaderTest, ReadsOnlyRegularImageFiles) {
  const std::string fifo = (dir_ / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = Write("big.png", kPng);
  ASSERT_EQ(::truncate(big.c_str(), (64 << 20) + 1), 0);
  const std::string limit = Write("limit.png", kPng);
  ASSERT_EQ(::truncate(limit.c_str(), 64 << 20), 0);
  const struct {
    std::string path;
    Result result;
  } cases[] = {
      {Write("a.png", kPng), Result::kOk},
      {limit, Result::kOk},
      {"/dev/zero", Result::kNotRegular},
      {fifo, Result::kNotRegular},  // would block a plain open for ever
      {dir_.string(), Result::kNotRegular},
      {big, Result::kTooLarge},
      {Write("key.png", "-----BEGIN OPENSSH PRIVATE KEY-----\n"), Result::kNotImage},
      {Write("empty.png", ""), Result::kEmpty},
      {(dir_ / "missing.png").string(), Result::kMissing},
      {(dir_ / "a.png" / "x").string(), Result::kMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<uint8_t> bytes = {1, 2, 3};
    EXPECT_EQ(RkLocalImageReader::Read(c.path, &bytes), c.result);
    if (c.result == Result::kOk) {
      EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 16), kPng);
    } else {
      EXPECT_TRUE(bytes.empty());
    }
  }
}

TEST(RkLocalImageReader, KnowsImagesByTheirBytes) {
  std::string bmp("BM", 2);
  bmp += std::string(12, '\0') + std::string("\x28\0\0\0", 4);
  const struct {
    std::string bytes;
    bool image;
  } cases[] = {
      {kPng, true},
      {"\xFF\xD8\xFF\xE0", true},
      {"GIF89a...", true},
      {"GIF87a...", true},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
      {bmp, true},
      {std::string("\0\0\1\0\1\0", 6), true},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", true},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE svg [ <!ENTITY a \"b\"> ]>\n<svg>", true},
      {"  \n<svg>", true},
      {"\x89PNG\r\n", false},
      {"GIF90a", false},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), false},
      {"BM not a bitmap at all", false},
      {std::string("\0\0\1\0\0\0", 6), false},
      {"<svgx>", false},
      {"<html><svg></svg></html>", false},
      {"<?xml version=\"1.0\"?><note/>", false},
      {"<!-- never closed <svg>", false},
      {"ssh-rsa AAAA", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(RkLocalImageReader::IsImage(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
              c.image);
  }
}

}  // namespace
