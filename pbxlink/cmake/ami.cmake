# AMI client, connector, session recorder and replay.
add_library(pbxlink_ami STATIC
  ami_client.cc
  connector.cc
  recorder.cc
  tester.cc
)
target_link_libraries(pbxlink_ami PUBLIC pbxlink_core base Boost::headers
  nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)

add_gtest(pbxlink_ami_test
  SOURCES ami_client_test.cc connector_test.cc recorder_test.cc tester_test.cc
  LIBS pbxlink_ami ami_replay_testing ami_replay_lib testing_support)
target_compile_definitions(pbxlink_ami_test PRIVATE
  AMI_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/testdata/ami")
add_dependencies(pbxlink_ami_test ami-replay)

