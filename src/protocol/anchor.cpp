namespace tavrin::protocol { int protocol_anchor = 0; }
