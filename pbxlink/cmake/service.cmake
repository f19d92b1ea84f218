# Configuration, start-up and the pbxlink binary.
add_library(pbxlink_config STATIC config.cc)
target_compile_definitions(pbxlink_config PRIVATE
  PBXLINK_DEFAULT_AMI_PASSWORD="${PBXLINK_DEFAULT_AMI_PASSWORD}")
target_link_libraries(pbxlink_config PUBLIC pbxlink_core base nlohmann_json::nlohmann_json)
add_gtest(pbxlink_config_test SOURCES config_test.cc LIBS pbxlink_config testing_support)
