/* A loadable library without the checksum entry point. */
int zm_not_a_checksum(void) { return 0; }
