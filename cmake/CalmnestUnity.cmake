# Unity builds (CALMNEST_UNITY): each target's sources are compiled a few at a time as one unit, so
# the Boost.Asio, Beast and GoogleTest templates they share are parsed and instantiated once per
# batch instead of once per file. The sanitizer trees of CI use it, where instrumented template code
# is most of the compile; a developer's own tree keeps one unit per file for fast rebuilds.
#
# Files whose file-local helpers share a name with a neighbour's (each is fine on its own) are
# compiled apart. A collision shows up as a "redefinition" error in a unity tree: add the file here
# or give the helper a name of its own.
set(CALMNEST_UNITY_APART
  "core|core/src/module_loading.cpp"
  "connection_hub_classes|modules/connection_hub/history_store.cpp"
  "connection_hub_test|modules/connection_hub/tests/connection_hub_test.cpp"
  "connection_hub_test|modules/connection_hub/tests/identity_limits_test.cpp"
  "device_relay_test|modules/device_relay/tests/device_relay_pools_test.cpp"
  "nats_cluster_claims|platform/nats_cluster/src/journal_settings.cpp"
  "network_core|platform/network/src/listener.cpp"
  "calmnest_mqtt|platform/rest_api/mqtt/mqtt_bridge.cpp"
  "calmnest_tool_lib|tools/calmnest_tool_lib/edge_bridge.cpp"
  "calmnest_tool_lib|tools/calmnest_tool_lib/serial_edge.cpp"
  "calmnest_tool_lib_test|tools/tests/rtu_framing_test.cpp"
  "calmnest_edge_test|tools/tests/edge_program_test.cpp"
  "calmnest_edge_test|tools/tests/serial_edge_test.cpp"
  "calmnest_tool_loopback_test|tools/tests/tool_exit_codes_test.cpp"
  "relay_bench|bench/relay/direct_calmnest_device.cpp"
  "relay_bench|bench/relay/mass_connections.cpp")

foreach(entry IN LISTS CALMNEST_UNITY_APART)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 target)
  list(GET parts 1 source)
  # Targets that this tree does not build (the benchmarks in the sanitizer trees) have nothing to
  # mark.
  if(TARGET ${target})
    set_source_files_properties(${CMAKE_SOURCE_DIR}/${source} TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endforeach()
