// Antivirus settings handed over once by the agent's InitAntiVirus.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace anti_virus {

class AntiVirusCfg {
 public:
  const std::string& GetVdbSrvAddress() const { return vdb_srv_address_; }
  void SetVdbSrvAddress(std::string v) { vdb_srv_address_ = std::move(v); }
  const std::filesystem::path& GetVdbInstallDir() const { return vdb_install_dir_; }
  void SetVdbInstallDir(std::filesystem::path v) { vdb_install_dir_ = std::move(v); }
  const std::filesystem::path& GetQuarantineDir() const { return quarantine_dir_; }
  void SetQuarantineDir(std::filesystem::path v) { quarantine_dir_ = std::move(v); }
  int32_t GetVdbUpdateIntervalSec() const { return vdb_update_interval_sec_; }
  // A value of 0 or less keeps the previous one.
  void SetVdbUpdateIntervalSec(int32_t v) {
    if (v > 0) vdb_update_interval_sec_ = v;
  }

 private:
  std::string vdb_srv_address_;
  std::filesystem::path vdb_install_dir_;
  std::filesystem::path quarantine_dir_;
  int32_t vdb_update_interval_sec_ = 3600;
};

}  // namespace anti_virus
