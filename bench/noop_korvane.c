/* The target every benchmarked launcher hands over to: does nothing, so that
 * a launch costs only the launcher and the one execve it adds. */
int main(void) { return 0; }
