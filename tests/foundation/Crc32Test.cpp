#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/uCrc32.h"

// The standard check value, and a file read in chunks giving the same as the
// whole buffer (the file is larger than one read).
TEST(Crc32, CheckValueAndFilesAcrossChunks) {
    EXPECT_EQ(Crc32Text(Crc32("123456789", 9)), "CBF43926");
    EXPECT_EQ(Crc32Text(Crc32("", 0)), "00000000");
    EXPECT_EQ(Crc32("6789", 4, Crc32("12345", 5)), Crc32("123456789", 9));

    std::string data;
    for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(i * 7));
    const std::string path = (std::filesystem::temp_directory_path() / "ec_crc32_test.bin").string();
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    uint32_t crc = 0;
    ASSERT_TRUE(FileCrc32(path, crc));
    EXPECT_EQ(crc, Crc32(data.data(), data.size()));
    std::filesystem::remove(path);
    EXPECT_FALSE(FileCrc32(path, crc));
}
