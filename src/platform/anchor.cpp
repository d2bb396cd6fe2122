namespace tavrin::platform { int platform_anchor = 0; }
