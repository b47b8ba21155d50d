// pelvanoxctl check --connect against real SQLite databases through unixODBC, with a store file
// of the test's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ctl.hpp"
#include "platform/regfile/regfile.hpp"
#include "setting.hpp"

namespace pelvanox::ctl {
namespace {

namespace fs = std::filesystem;
namespace regfile = platform::regfile;

class CheckConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pelvanoxctl-connect-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    setenv(regfile::kStoreEnvironment, (dir / "registry.reg").c_str(), 1);
  }
  void TearDown() override {
    unsetenv(regfile::kStoreEnvironment);
    fs::remove_all(dir);
  }

  // Exit code and standard output of one command line.
  std::pair<int, std::string> Ctl(std::vector<const char*> args, const std::string& input = "") {
    args.insert(args.begin(), "pelvanoxctl");
    std::ostringstream out;
    std::ostringstream err;
    const int code = ctl::Run(static_cast<int>(args.size()), args.data(), {[&] { return input; }, out, err});
    return {code, out.str() + err.str()};
  }

  fs::path dir;
};

TEST_F(CheckConnect, ReportsEachProductWithASettingAndFailsIfOneDoesNotConnect) {
  const std::string db = (dir / "ok.db").string();
  std::ofstream{db};  // an empty file is an empty database
  // Product 1's shift turns an "o" into a byte 0, so the enciphered one is product 2.
  const std::string working = "Driver=SQLite3;Database=" + db + ";Pwd={geh;}}eim}";
  ASSERT_EQ(Ctl({"set", "2"}, working + "\n").first, kOk);
  // A folder is no database: the driver refuses it.
  ASSERT_EQ(Ctl({"set", "1", "--plain"}, "Driver=SQLite3;Database=" + dir.string() + ";Pwd=geheim\n").first, kOk);

  const auto [code, out] = Ctl({"check", "--connect"});
  EXPECT_EQ(code, kNoConnection) << out;
  std::istringstream lines(out);
  std::string store;
  std::getline(lines, store);
  EXPECT_TRUE(store.starts_with("store: the store file ")) << store;
  std::vector<std::string> line(4);
  for (auto& l : line) std::getline(lines, l);
  EXPECT_TRUE(line[0].ends_with("  absent  0")) << line[0];
  EXPECT_NE(line[1].find("  plain  "), std::string::npos) << line[1];
  EXPECT_NE(line[1].find("  connection failed: HY000: "), std::string::npos) << line[1];
  EXPECT_TRUE(line[2].ends_with("  enciphered  " + std::to_string(working.size()) + "  connects")) << line[2];
  EXPECT_TRUE(line[3].ends_with("  absent  0")) << line[3];
  EXPECT_EQ(out.find("geh"), std::string::npos) << out;

  // For machines: the driver's state and words where it fails, null fields where it connects.
  const auto [jsonCode, json] = Ctl({"check", "--connect", "--json", "1", "2"});
  EXPECT_EQ(jsonCode, kNoConnection);
  std::istringstream jsonLines(json);
  std::vector<nlohmann::json> objects;
  for (std::string l; std::getline(jsonLines, l);) objects.push_back(nlohmann::json::parse(l));
  ASSERT_EQ(objects.size(), 3u) << json;
  EXPECT_EQ(objects[1].at("connect").at("connects"), false);
  EXPECT_EQ(objects[1].at("connect").at("sqlstate"), "HY000");
  EXPECT_TRUE(objects[1].at("connect").at("message").is_string());
  EXPECT_EQ(objects[2].at("connect"), nlohmann::json({{"connects", true}, {"sqlstate", nullptr}, {"message", nullptr}}));
  EXPECT_EQ(json.find("geh"), std::string::npos) << json;

  // Without --connect nothing is opened, and what reads is fine.
  EXPECT_EQ(Ctl({"check"}).first, kOk);
  ASSERT_EQ(Ctl({"set", "1", "--plain"}, "Driver=SQLite3;Database=" + db + "\n").first, kOk);
  const auto [again, out2] = Ctl({"check", "--connect"});
  EXPECT_EQ(again, kOk) << out2;

  // A database file that is not there is reported so, and the check does not create it.
  fs::remove(db);
  const auto [missing, out3] = Ctl({"check", "--connect", "1"});
  EXPECT_EQ(missing, kNoConnection) << out3;
  EXPECT_NE(out3.find("  connection failed: the database file " + db + " does not exist"), std::string::npos) << out3;
  EXPECT_FALSE(fs::exists(db));
}

// Records what reaches it at each flush, and when.
class Chunks : public std::stringbuf {
 public:
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> seen;

 protected:
  int sync() override {
    if (!str().empty()) seen.emplace_back(std::chrono::steady_clock::now(), str());
    str({});
    return 0;
  }
};

// A port that takes connections and never says a word: a server that hangs.
class SilentPort {
 public:
  SilentPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      port_ = 0;
    } else {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentPort() { close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST_F(CheckConnect, TimeoutBoundsEachLoginAndEachLineShowsWhenItsProductIsDone) {
  const SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  const std::string hanging =
      "Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=" + std::to_string(silent.port()) + ";Database=d;Uid=u;Pwd=geheim";
  ASSERT_EQ(Ctl({"set", "1", "--plain"}, hanging + "\n").first, kOk);
  ASSERT_EQ(Ctl({"set", "2", "--plain"}, hanging + "\n").first, kOk);

  Chunks chunks;
  std::ostream out(&chunks);
  std::ostringstream err;
  const char* args[] = {"pelvanoxctl", "check", "--connect", "--timeout", "1", "1", "2"};
  const auto start = std::chrono::steady_clock::now();
  const int code = ctl::Run(7, args, {[] { return std::string(); }, out, err});
  const auto end = std::chrono::steady_clock::now();
  out.flush();

  EXPECT_EQ(code, kNoConnection) << err.str();
  // Not the 10 s a login waited before --timeout, twice over.
  EXPECT_LT(end - start, std::chrono::seconds(10));
  std::vector<std::string> lines;
  for (const auto& [when, text] : chunks.seen) lines.push_back(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("store: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("1  ") && lines[1].find("connection failed: ") != std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("2  ")) << lines[2];
  // Product 1's line came out while product 2's login was still waiting.
  EXPECT_GT(end - chunks.seen[1].first, std::chrono::milliseconds(500));
  for (const std::string& line : lines) EXPECT_EQ(line.find("geheim"), std::string::npos) << line;
}

}  // namespace
}  // namespace pelvanox::ctl
