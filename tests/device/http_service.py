"""Not yet written."""


def start(state):
    return None
