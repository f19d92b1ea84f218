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
  processor_conf_seams.cc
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
