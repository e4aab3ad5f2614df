"""A test station that speaks the repeater's protocol over the ether.

Written from the byte layouts alone, with no code shared with the node, so a
fault the node and its own tools would share still shows here.
"""
