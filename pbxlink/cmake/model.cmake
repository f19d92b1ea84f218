# targets of the model concern
add_library(pbxlink_model STATIC
  channel.cc
  call.cc
  group.cc
  model.cc
  processor.cc
  parser.cc
  raw_events.cc
  delayed_work.cc
  processor_lifecycle.cc
  processor_parking.cc
  events.cc
)
target_link_libraries(pbxlink_model PUBLIC pbxlink_core pbxlink_uni base nlohmann_json::nlohmann_json)

# Session loading, replay and small channel handlers for the model's tests and benchmark.
add_library(pbxlink_model_testing STATIC model_test_support.cc)
target_link_libraries(pbxlink_model_testing PUBLIC pbxlink_model)
target_compile_definitions(pbxlink_model_testing PRIVATE
  PBXLINK_MODEL_TESTDATA="${CMAKE_SOURCE_DIR}/testdata/model")

add_gtest(pbxlink_model_test
  SOURCES channel_test.cc call_test.cc group_test.cc raw_events_test.cc processor_test.cc
  LIBS pbxlink_model_testing)

# Presence, queue status and conference rooms.
target_sources(pbxlink_model PRIVATE hint.cc meetme.cc processor_presence.cc processor_meetme.cc)
target_link_libraries(pbxlink_model PUBLIC pbxlink_uni pbxlink_history)
add_gtest(pbxlink_presence_test
  SOURCES processor_presence_test.cc processor_meetme_test.cc
  LIBS pbxlink_model pbxlink_ami ami_replay_testing testing_support)
target_compile_definitions(pbxlink_presence_test PRIVATE TESTDATA_DIR="${CMAKE_SOURCE_DIR}/testdata")
add_dependencies(pbxlink_presence_test ami-replay)

# Call lifecycle and outgoing events, replayed from recorded and hand-written sessions.
add_gtest(pbxlink_events_test
  SOURCES samples_test.cc lifecycle_test.cc events_test.cc
  LIBS pbxlink_model_testing testing_support)
target_compile_definitions(pbxlink_events_test PRIVATE
  PBXLINK_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PBXLINK_BINARY="$<TARGET_FILE:pbxlink>")
add_dependencies(pbxlink_events_test pbxlink)
