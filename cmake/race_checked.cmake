# korvel_race_checked: the test binaries of the packages whose threads share
# state, which CI runs under the race detector (scripts/tsan). Only these are
# built there: the rest of the suite would double a cold CI run for little.
add_custom_target(korvel_race_checked)
add_dependencies(korvel_race_checked
  korvel_lib_task_test
  korvel_lib_wireguard_test
  korvel_engine_websocket_test
  korvel_engine_peers_monitor_test
  korvel_engine_client_test)
