#include "conn/record_dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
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
        {"PASS\thunter2\r\n", "PASS\t*******\r\n"},
        {"GET /admin/password?old_password=a%21b&new_password=c+d&username=u HTTP/1.0",
         "GET /admin/password?old_password=*****&new_password=***&username=u HTTP/1.0"},
        {"retype_password= x", "retype_password= x"},  // an empty value
        {"PASS", "PASS"},
        {"http://", "http://"},
        {"Authorization:", "Authorization:"},
    };
    for (const Case& c : cases) EXPECT_EQ(blanked(c.in), c.out) << c.in;
}

// A request as the proxy leaves it once parsed: its parts cut by NULs, the
// proxy fields pointing at them.
TEST(RecordDump, ParsedProxyRequestKeepsNoCredentials) {
    auto r = std::make_unique<ConnectionRecord>();
    auto& p = r->proxy;
    const char head[] = "GET\0ftp\0//bob\0s3cretA\0ftp.example\0/pub\0HTTP/1.0\0"
                        "Proxy-Authorization\0Basic czNjcmV0Qg==\0Authorization\0Basic czNjcmV0Qw==\0"
                        "Accept\0s3cretD\0";
    std::memcpy(p.request, head, sizeof head);
    const auto at = [&](const char* part) {
        for (std::size_t i = 0; i + std::strlen(part) < sizeof head; ++i)
            if (std::strcmp(p.request + i, part) == 0) return p.request + i;
        return static_cast<char*>(nullptr);
    };
    p.method = at("GET");
    p.ftp_user = at("//bob") + 2;
    p.ftp_password = at("s3cretA");
    p.host = at("ftp.example");
    p.headers[0] = {at("Proxy-Authorization"), at("Basic czNjcmV0Qg==")};
    p.headers[1] = {at("Authorization"), at("Basic czNjcmV0Qw==")};
    p.headers[2] = {at("Accept"), at("s3cretD")};
    p.header_count = 3;

    char path[] = "/tmp/record_dump_testXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    ASSERT_TRUE(append_record_dump(*r, path));
    std::ifstream in(path, std::ios::binary);
    const std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(path);
    EXPECT_EQ(dump.size(), sizeof(ConnectionRecord));
    for (const char* gone : {"bob", "s3cretA", "czNjcmV0Qg==", "czNjcmV0Qw=="})
        EXPECT_EQ(dump.find(gone), std::string::npos) << gone;
    for (const char* kept : {"ftp.example", "Proxy-Authorization", "s3cretD"})  // other headers stay
        EXPECT_NE(dump.find(kept), std::string::npos) << kept;
}

}  // namespace
}  // namespace kv::conn
