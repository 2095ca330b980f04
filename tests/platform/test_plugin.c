/* Exported function the dynamic-library test looks up by name; it always returns 42. */
int zm_test_plugin_answer(void) { return 42; }
