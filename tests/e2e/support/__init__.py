"""What the end-to-end tests share, one module for each kind of thing:

- host: the run's private network, Xvfb, private /tmp and helper processes that end with the run
- build: the build under test (its CMake cache, dev certificate, update keys, the project's scripts)
- polling: wait_until
- app: one launched app (AppProcess), the launcher of a test's apps, screenshots
- screen: the colours the tests look for on screen, and what each page looks like
- desk: the desktop's side of the session bus (Desk), and start_app
- pages: test pages that report a sign of life and their clicks, and the checks on them
- dbus_observers, page_calls, opener_probe: the peers the app talks to
- updates: the next version's build, installed copies and signed releases

The test portal itself is ../portal.py, which also runs on its own for demos.
"""
