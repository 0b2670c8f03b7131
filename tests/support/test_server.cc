// test server launcher
