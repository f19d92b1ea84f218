# Configuration, event delivery, start-up and the pbxlink binary.
add_library(pbxlink_config STATIC config.cc)
target_compile_definitions(pbxlink_config PRIVATE
  PBXLINK_DEFAULT_AMI_PASSWORD="${PBXLINK_DEFAULT_AMI_PASSWORD}")
target_link_libraries(pbxlink_config PUBLIC pbxlink_core base nlohmann_json::nlohmann_json)
add_gtest(pbxlink_config_test SOURCES config_test.cc LIBS pbxlink_config testing_support)

add_library(pbxlink_delivery STATIC fanout.cc subscriptions.cc)
target_link_libraries(pbxlink_delivery PUBLIC pbxlink_core pbxlink_uni queue base)
add_gtest(pbxlink_fanout_test SOURCES fanout_test.cc
  LIBS pbxlink_delivery pbxlink_ami testing_support ami_replay_testing)

add_library(pbxlink_service STATIC service.cc)
target_link_libraries(pbxlink_service PUBLIC pbxlink_config pbxlink_delivery pbxlink_cdr pbxlink_ami
  pbxlink_model queue)

add_executable(pbxlink main.cc)
target_link_libraries(pbxlink PRIVATE pbxlink_service CLI11::CLI11)

add_gtest(pbxlink_service_test SOURCES service_test.cc LIBS testing_support ami_replay_testing)
add_dependencies(pbxlink_service_test pbxlink ami-replay)

add_library(pbxlink_cdr STATIC cdr_pipeline.cc)
target_link_libraries(pbxlink_cdr PUBLIC pbxlink_delivery pbxlink_history queue)
add_gtest(pbxlink_cdr_test SOURCES cdr_pipeline_test.cc LIBS pbxlink_cdr testing_support)
