// pelvanoxctl check --connect against real SQLite databases through unixODBC, with a store file
// of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "ctl.hpp"
#include "platform/regfile.hpp"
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
    regfile::UseStoreFile();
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
  // Product 1's shift turns an "o" into a byte 0, so the enciphered one is product 2.
  const std::string working = "Driver=SQLite3;Database=" + db + ";Pwd={geh;}}eim}";
  ASSERT_EQ(Ctl({"set", "2"}, working + "\n").first, kOk);
  ASSERT_EQ(Ctl({"set", "1", "--plain"}, "Driver=SQLite3;NoCreat=1;Database=" + (dir / "none" / "x.db").string() +
                                             ";Pwd=geheim\n")
                .first,
            kOk);

  const auto [code, out] = Ctl({"check", "--connect"});
  EXPECT_EQ(code, kRefused) << out;
  std::istringstream lines(out);
  std::vector<std::string> line(4);
  for (auto& l : line) std::getline(lines, l);
  EXPECT_TRUE(line[0].ends_with("  absent  0")) << line[0];
  EXPECT_NE(line[1].find("  plain  "), std::string::npos) << line[1];
  EXPECT_NE(line[1].find("  connection failed: HY000: "), std::string::npos) << line[1];
  EXPECT_TRUE(line[2].ends_with("  enciphered  " + std::to_string(working.size()) + "  connects")) << line[2];
  EXPECT_TRUE(line[3].ends_with("  absent  0")) << line[3];
  EXPECT_EQ(out.find("geh"), std::string::npos) << out;

  // Without --connect nothing is opened, and what reads is fine.
  EXPECT_EQ(Ctl({"check"}).first, kOk);
  fs::remove(dir / "ok.db");
  ASSERT_EQ(Ctl({"set", "1", "--plain"}, "Driver=SQLite3;Database=" + db + "\n").first, kOk);
  const auto [again, out2] = Ctl({"check", "--connect"});
  EXPECT_EQ(again, kOk) << out2;
}

}  // namespace
}  // namespace pelvanox::ctl
