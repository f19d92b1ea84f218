# targets of the model concern
add_library(pbxlink_model STATIC
  channel.cc
  call.cc
  group.cc
  model.cc
  processor.cc
  parser.cc
  raw_events.cc
)
target_link_libraries(pbxlink_model PUBLIC pbxlink_core base nlohmann_json::nlohmann_json)

add_gtest(pbxlink_model_test
  SOURCES channel_test.cc call_test.cc group_test.cc raw_events_test.cc processor_test.cc
          model_test_support.cc
  LIBS pbxlink_model)
target_compile_definitions(pbxlink_model_test PRIVATE
  PBXLINK_MODEL_TESTDATA="${CMAKE_SOURCE_DIR}/testdata/model")
