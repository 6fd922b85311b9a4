"""Actions checked against their space before an environment changes anything.

A step that meets a bad action raises before any vehicle moves, so a caller
that catches the error finds the environment as it was (for a vector env: no
env of the batch stepped).

Example:
    >>> from gymnasium import spaces
    >>> checked_action(spaces.Discrete(5), 3)
    3
    >>> checked_action(spaces.Discrete(5), 2.7)
    Traceback (most recent call last):
    ...
    ValueError: action 2.7 is not in the action space Discrete(5): an action is an int 0..4
"""

from __future__ import annotations

from typing import Any, Mapping, Sequence

import numpy as np
from gymnasium import spaces


def _hint(space: spaces.Space[Any]) -> str:
    if isinstance(space, spaces.Discrete):
        first = int(space.start)
        return f"an action is an int {first}..{first + int(space.n) - 1}"
    if isinstance(space, spaces.Box):
        return f"an action is a finite array of shape {space.shape} within [{space.low.min():g}, {space.high.max():g}]"
    return "see the env's action_space"


def checked_action(space: spaces.Space[Any], action: Any, who: str = "action") -> Any:
    """The action when `space` contains it (a real array is first cast to a
    Box's dtype, as a policy's float64 output is), else a ValueError.

    Example:
        >>> checked_action(spaces.Box(-1.0, 1.0, shape=(2,), dtype=np.float32), [0.5, -1.0]).tolist()
        [0.5, -1.0]
    """
    if isinstance(space, spaces.Discrete) and isinstance(action, (int, np.integer)):
        # The common case, without numpy scalars: an int inside the range.
        first = int(space.start)
        if first <= int(action) < first + int(space.n):
            return action
    candidate = action
    if isinstance(space, spaces.Box) and not isinstance(action, (str, bytes)):
        try:
            array = np.asarray(action)
        except (ValueError, TypeError):
            array = None
        if array is not None and array.dtype.kind in "biuf" and array.dtype != space.dtype:
            with np.errstate(over="ignore", invalid="ignore"):
                candidate = array.astype(space.dtype)
        elif array is not None and array.dtype == space.dtype:
            candidate = array
    try:
        # Text is never an action (Box.contains would cast it, with a warning).
        inside = not isinstance(candidate, (str, bytes)) and bool(space.contains(candidate))
    except (ValueError, TypeError):
        inside = False
    if not inside:
        raise ValueError(f"{who} {action!r} is not in the action space {space}: {_hint(space)}")
    return candidate


def checked_batch(space: spaces.Space[Any], actions: Sequence[Any]) -> list[Any]:
    """Every env's action of a vector step checked before any env changes.

    Example:
        >>> checked_batch(spaces.Discrete(5), [1, 3, 7, 1])
        Traceback (most recent call last):
        ...
        ValueError: the action of env 2, 7, is not in the action space Discrete(5): an action is an int 0..4
    """
    checked = []
    for index, action in enumerate(actions):
        try:
            checked.append(checked_action(space, action))
        except ValueError:
            raise ValueError(f"the action of env {index}, {action!r}, is not in the action space {space}: "
                             f"{_hint(space)}") from None
    return checked


def checked_agent_actions(spaces_by_agent: Mapping[str, spaces.Space[Any]], live: Sequence[str],
                          actions: Any) -> dict[str, Any]:
    """A parallel step's actions: a mapping that names every live agent and no
    other, each action in its agent's space; checked before anything moves.

    Example:
        >>> checked_agent_actions({"a": spaces.Discrete(2)}, ["a"], {})
        Traceback (most recent call last):
        ...
        ValueError: actions are missing for the live agents ['a'] (a step takes one action for each of ['a'])
    """
    if not isinstance(actions, Mapping):
        raise ValueError(f"actions must be a dict from agent to action, not {type(actions).__name__}")
    unknown = sorted(str(agent) for agent in actions if agent not in live)
    if unknown:
        raise ValueError(f"actions name agents that are not live: {unknown} (the live agents are {list(live)})")
    missing = [agent for agent in live if agent not in actions]
    if missing:
        raise ValueError(f"actions are missing for the live agents {missing} (a step takes one action for each of "
                         f"{list(live)})")
    return {agent: checked_action(spaces_by_agent[agent], actions[agent], f"the action of {agent}:")
            for agent in live}
