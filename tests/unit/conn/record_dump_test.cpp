#include "conn/record_dump.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::conn {
namespace {

std::string blanked(std::string text) {
    blank_credentials(text.data(), text.size());
    return text;
}

TEST(RecordDump, CredentialsAreBlankedAndTheRestKept) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"GET / HTTP/1.0\r\nAuthorization: Basic eDp5\r\nX: 1", "GET / HTTP/1.0\r\nAuthorization:***********\r\nX: 1"},
        {"proxy-authorization: Basic abc\n", "proxy-authorization:**********\n"},
        {"PASS hunter2\r\n", "PASS *******\r\n"},
        {"pass hunter2", "pass *******"},
        {"USER bob@ftp.example\r\n", "USER ***************\r\n"},
        {"AUTH LOGIN\r\n", "AUTH *****\r\n"},
        {std::string("x\0PASS s3\0y", 11), std::string("x\0PASS **\0y", 11)},
        {"GET ftp://bob:s3cret@ftp.example/pub HTTP/1.0", "GET ftp://**********@ftp.example/pub HTTP/1.0"},
        {"GET http://host/a@b HTTP/1.0", "GET http://host/a@b HTTP/1.0"},  // '@' in the path only
        {"]\x1bPASS word\n", "]\x1bPASS ****\n"},  // a buffer beside binary fields
        {"xPASS word", "xPASS word"},                                       // not at a line start
        {"PASSWORD x", "PASSWORD x"},
        {"User-Agent: curl", "User-Agent: curl"},
        {"PASS", "PASS"},
        {"http://", "http://"},
        {"Authorization:", "Authorization:"},
    };
    for (const Case& c : cases) EXPECT_EQ(blanked(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kv::conn
